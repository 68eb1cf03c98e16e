"""Data frames: ``Reader.to_pandas`` and ``Reader.to_arrow``, ``write_table``
from a pandas DataFrame or a pyarrow Table, and ``read_pandas`` /
``read_arrow`` over many files.

pandas and pyarrow are optional: each function imports what it needs when it
is called, and says which extra to install when it is missing.
"""

from __future__ import annotations

import datetime
import glob
import os
import sys
from collections.abc import Iterable

from . import _columns, _files
from . import yalm as _ext

# numpy dtype of each fixed-width column type, as the reader hands it over
# (native byte order).
_BUFFER_DTYPES = {"int32": "int32", "date32": "int32", "int64": "int64", "float32": "float32", "float64": "float64"}
# pandas' nullable dtype for a fixed-width column that has nulls (only files
# written by other tools can have them).
_NULLABLE_DTYPES = {"int32": "Int32", "int64": "Int64", "float32": "Float32", "float64": "Float64"}
_INT32_MIN, _INT32_MAX = _columns._INT32_MIN, _columns._INT32_MAX
_EPOCH = datetime.date(1970, 1, 1)
# The day numbers that datetime.date can show.
_MIN_DAY = (datetime.date.min - _EPOCH).days
_MAX_DAY = (datetime.date.max - _EPOCH).days
# The column types the conversions know; a file written by other software
# may hold another (schema() names it "unknown (code)").
_TYPES = ("int32", "int64", "float32", "float64", "date32", "string")


def _need(module: str, extra: str):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(f"this needs {module}: pip install 'yalm[{extra}]'") from None


def _pandas():
    return _need("pandas", "pandas")


def _pyarrow():
    return _need("pyarrow", "arrow")


def _numpy():
    return _need("numpy", "pandas")


def _progress_bar(progress: bool, **kwargs):
    """A tqdm bar when progress is asked for, else None."""
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install 'yalm[progress]'") from None
    return tqdm(**kwargs)


# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------


def _resolve(reader, where, columns):
    schema = reader.schema()
    where = _columns.check_where(schema, where)
    names = _columns.check_columns(schema, columns)
    value_types = {c["name"]: ("string" if c["encrypted"] else c["type"]) for c in schema}
    return where, names, value_types


def _query(reader, where, columns, row_groups, strings_as_buffers):
    where, names, value_types = _resolve(reader, where, columns)
    row_groups = None if row_groups is None else list(row_groups)
    row_count, data = reader._query_arrays(where, names, row_groups, strings_as_buffers)
    types = [value_types[n] for n in names]
    for name, type_name in zip(names, types):
        _check_type(name, type_name)
    return row_count, names, types, data


def _check_type(name, type_name):
    if type_name not in _TYPES:
        raise ValueError(f"column {name!r} has a type yalm cannot convert: {type_name}")


def _day_out_of_range(name, day):
    return ValueError(
        f"column {name!r} holds day {day} (counted from 1970-01-01), a date outside the years 1 to 9999 "
        "that datetime.date can hold; to_arrow() and read_arrow() return such dates as date32"
    )


def _day_to_date(name, day):
    if day is None:
        return None
    if not _MIN_DAY <= day <= _MAX_DAY:
        raise _day_out_of_range(name, day)
    return _EPOCH + datetime.timedelta(days=day)


def _arrow_strings(pa, row_count, buffers):
    """A pyarrow string array over the (offsets, bytes) bytearrays of
    Reader._query_arrays, without a copy."""
    offsets, data = buffers
    arrow_type = pa.string() if len(offsets) == 4 * (row_count + 1) else pa.large_string()
    return pa.Array.from_buffers(arrow_type, row_count, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


def _pandas_column(pd, np, name, type_name, row_count, data, string_dtype):
    _check_type(name, type_name)
    if isinstance(data, tuple):
        return pd.array(_arrow_strings(_pyarrow(), row_count, data), dtype=string_dtype)
    if isinstance(data, bytearray):
        values = np.frombuffer(data, dtype=_BUFFER_DTYPES[type_name])
        if type_name == "date32":
            # datetime.date objects, as pandas reads dates from Parquet; a
            # day they cannot show is refused rather than left a number
            # among dates.
            outside = (values < _MIN_DAY) | (values > _MAX_DAY)
            if outside.any():
                raise _day_out_of_range(name, int(values[outside.argmax()]))
            return values.astype("datetime64[D]").astype(object)
        return values
    if type_name == "string":
        return pd.array(data, dtype=string_dtype) if string_dtype != object else np.array(data, dtype=object)
    if type_name == "date32":
        return np.array([_day_to_date(name, d) for d in data], dtype=object)
    if type_name in _NULLABLE_DTYPES:
        return pd.array(data, dtype=_NULLABLE_DTYPES[type_name])
    return np.array(data, dtype=object)


def default_string_dtype(pd):
    """The dtype pandas itself gives a column of str (object before pandas
    3, its string dtype since), so that strings read back as they were."""
    return pd.Series(["x"]).dtype


def _strings_as_arrow(pd) -> bool:
    """Whether pandas keeps strings in Arrow memory, so that string columns
    are best handed over as Arrow buffers rather than Python str objects."""
    if getattr(default_string_dtype(pd), "storage", None) != "pyarrow":
        return False
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


def frame_from_arrays(names, types, row_count, data):
    """A pandas DataFrame from the output of Reader._query_arrays."""
    pd = _pandas()
    np = _numpy()
    string_dtype = default_string_dtype(pd)
    columns = {
        name: _pandas_column(pd, np, name, t, row_count, d, string_dtype) for name, t, d in zip(names, types, data)
    }
    return pd.DataFrame(columns, index=pd.RangeIndex(row_count), copy=False)


def empty_frame(names, types):
    """A DataFrame of no rows with the columns and dtypes to_pandas gives."""
    data = [bytearray() if t in _BUFFER_DTYPES else [] for t in types]
    return frame_from_arrays(names, types, 0, data)


def _arrow_type(pa, type_name):
    return {
        "int32": pa.int32(),
        "int64": pa.int64(),
        "float32": pa.float32(),
        "float64": pa.float64(),
        "date32": pa.date32(),
        "string": pa.string(),
    }[type_name]


def _arrow_column(pa, type_name, row_count, data):
    arrow_type = _arrow_type(pa, type_name)
    if isinstance(data, tuple):
        return _arrow_strings(pa, row_count, data)
    if isinstance(data, bytearray):
        return pa.Array.from_buffers(arrow_type, row_count, [None, pa.py_buffer(data)])
    if type_name == "date32":
        return pa.array(data, type=pa.int32()).cast(arrow_type)
    return pa.array(data, type=arrow_type)


def table_from_arrays(names, types, row_count, data):
    """A pyarrow Table from the output of Reader._query_arrays."""
    pa = _pyarrow()
    arrays = [_arrow_column(pa, t, row_count, d) for t, d in zip(types, data)]
    fields = [pa.field(n, a.type, nullable=a.null_count > 0) for n, a in zip(names, arrays)]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


def reader_to_pandas(reader, where=None, columns=None, row_groups=None):
    """Reader.to_pandas: see its docstring."""
    pd = _pandas()
    row_count, names, types, data = _query(reader, where, columns, row_groups, _strings_as_arrow(pd))
    return frame_from_arrays(names, types, row_count, data)


def reader_to_arrow(reader, where=None, columns=None, row_groups=None):
    """Reader.to_arrow: see its docstring."""
    _pyarrow()
    row_count, names, types, data = _query(reader, where, columns, row_groups, True)
    return table_from_arrays(names, types, row_count, data)


def expand_paths(paths_or_glob) -> list[str]:
    """A path, a glob pattern, or a list of either, as a list of paths; a
    pattern is expanded in sorted order and must match at least one file."""
    if isinstance(paths_or_glob, (str, os.PathLike)):
        items = [paths_or_glob]
    elif isinstance(paths_or_glob, Iterable) and not isinstance(paths_or_glob, bytes):
        items = list(paths_or_glob)
    else:
        raise TypeError("expected a path, a glob pattern or a list of paths")
    paths = []
    for item in items:
        item = os.fspath(item)
        if glob.has_magic(item):
            matches = sorted(glob.glob(item))
            if not matches:
                raise FileNotFoundError(f"no file matches {item!r}")
            paths.extend(matches)
        else:
            paths.append(item)
    if not paths:
        raise ValueError("no files given")
    return paths


def resolve_secret_key(secret_key) -> bytes | None:
    """bytes as they are; a str or path-like names a key file (or the
    directory of one) to load."""
    if secret_key is None or isinstance(secret_key, bytes):
        return secret_key
    if isinstance(secret_key, (str, os.PathLike)):
        from .keys import load_secret_key

        return load_secret_key(secret_key)
    raise TypeError(f"secret_key must be bytes or the path of a key file, not {type(secret_key).__name__}")


def _schema_signature(reader):
    return [(c["name"], c["type"], c["encrypted"]) for c in reader.schema()]


def _read_files(paths_or_glob, secret_key, where, columns, progress, convert):
    paths = expand_paths(paths_or_glob)
    key = resolve_secret_key(secret_key)
    # Every schema is checked before any file is read.
    first_schema = None
    for path in paths:
        with _ext.Reader(path) as reader:
            signature = _schema_signature(reader)
        if first_schema is None:
            first_schema = signature
        elif signature != first_schema:
            raise ValueError(f"{path} has another schema than {paths[0]}")
    parts = []
    bar = _progress_bar(progress, total=len(paths), unit="file", desc="reading")
    try:
        for path in paths:
            with _ext.Reader(path) as reader:
                if key is not None:
                    reader.set_secret_key(key)
                parts.append(convert(reader, where, columns))
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return parts


def read_pandas(paths_or_glob, secret_key=None, where=None, columns=None, progress=False):
    """Read one or many .yalm files of one schema into one pandas DataFrame.

    Args:
        paths_or_glob: a path, a glob pattern ("data/*.yalm") or a list of
            paths; files are read in that order (a pattern's matches sorted).
        secret_key: the ML-KEM-768 secret key as bytes, or the path of a key
            file (see save_keypair); needed only when encrypted columns are
            returned.
        where, columns: as for Reader.to_pandas.
        progress: show a progress bar over the files (needs tqdm).
    """
    pd = _pandas()
    frames = _read_files(paths_or_glob, secret_key, where, columns, progress, reader_to_pandas)
    return frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)


def read_arrow(paths_or_glob, secret_key=None, where=None, columns=None, progress=False):
    """Read one or many .yalm files of one schema into one pyarrow Table;
    the arguments are those of read_pandas."""
    pa = _pyarrow()
    tables = _read_files(paths_or_glob, secret_key, where, columns, progress, reader_to_arrow)
    return tables[0] if len(tables) == 1 else pa.concat_tables(tables)


# ---------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------


class _Column:
    """One column of the input, converted: its yalm type name and a function
    giving the Python list of the values of rows [start, stop)."""

    def __init__(self, name: str, type_name: str, values):
        self.name = name
        self.type_name = type_name
        self._values = values  # a numpy array or a list

    def slice(self, start: int, stop: int) -> list:
        part = self._values[start:stop]
        return part.tolist() if hasattr(part, "tolist") else list(part)


def _unsupported(name, what, hint=""):
    return TypeError(f"column {name!r}: {what} is not supported by yalm" + (f"; {hint}" if hint else ""))


def _missing(name, position):
    return ValueError(
        f"column {name!r} has a missing value (row {position}); yalm columns cannot hold missing values"
    )


def _first_true(mask) -> int:
    return int(mask.argmax())


# numpy integer kinds widened losslessly to a yalm type.
_INT_WIDENING = {"int8": "int32", "int16": "int32", "int32": "int32", "int64": "int64",
                 "uint8": "int32", "uint16": "int32", "uint32": "int64"}
_FLOAT_TYPES = {"float16": "float32", "float32": "float32", "float64": "float64"}


def _days_from_datetime64(name, values, np):
    """datetime64 values at midnight as int32 day numbers."""
    if np.isnat(values).any():
        raise _missing(name, _first_true(np.isnat(values)))
    days = values.astype("datetime64[D]")
    if (days != values).any():
        raise ValueError(f"column {name!r} has times of day; date32 keeps whole days only (use .dt.normalize() to drop them)")
    as_int = days.astype("int64")
    if as_int.size and (as_int.min() < _INT32_MIN or as_int.max() > _INT32_MAX):
        raise ValueError(f"column {name!r} has dates outside the date32 range")
    return as_int.astype("int32")


def _object_column(name, values, np):
    """An object column: all str (string) or all datetime.date (date32)."""
    if len(values) == 0:
        return "string", []
    kinds = set()
    for position, v in enumerate(values):
        if isinstance(v, str):
            kinds.add("string")
        elif isinstance(v, datetime.date) and not isinstance(v, datetime.datetime):
            kinds.add("date32")
        elif v is None or (isinstance(v, float) and v != v) or type(v).__name__ in ("NAType", "NaTType"):
            raise _missing(name, position)
        else:
            raise _unsupported(name, f"a value of type {type(v).__name__} (row {position})",
                               "object columns must hold str or datetime.date values")
        if len(kinds) > 1:
            raise TypeError(f"column {name!r} mixes str and datetime.date values")
    kind = kinds.pop()
    if kind == "string":
        return "string", list(values)
    return "date32", np.array([(v - _EPOCH).days for v in values], dtype="int32")


def _pandas_series_column(name, series, pd, np) -> _Column:
    dtype = series.dtype
    if isinstance(dtype, pd.ArrowDtype):
        pa = _pyarrow()
        array = pa.array(series)
        if isinstance(array, pa.ChunkedArray):
            array = array.combine_chunks()
        return _arrow_array_column(name, array, pa)
    if isinstance(dtype, pd.CategoricalDtype):
        if series.isna().any():
            raise _missing(name, _first_true(series.isna().to_numpy()))
        return _pandas_series_column(name, series.astype(dtype.categories.dtype), pd, np)
    if isinstance(dtype, pd.StringDtype):
        if series.isna().any():
            raise _missing(name, _first_true(series.isna().to_numpy()))
        return _Column(name, "string", series.to_numpy(dtype=object))
    if pd.api.types.is_extension_array_dtype(dtype):
        # The nullable integer and float dtypes.
        numpy_name = getattr(dtype, "numpy_dtype", None)
        if numpy_name is None or str(numpy_name) not in {**_INT_WIDENING, **_FLOAT_TYPES}:
            raise _unsupported(name, f"dtype {dtype}")
        if series.isna().any():
            raise _missing(name, _first_true(series.isna().to_numpy()))
        return _numpy_column(name, series.to_numpy(dtype=numpy_name), np)
    return _numpy_column(name, series.to_numpy(), np)


def _numpy_column(name, values, np) -> _Column:
    kind = str(values.dtype)
    if kind in _INT_WIDENING:
        return _Column(name, _INT_WIDENING[kind], values)
    if kind in _FLOAT_TYPES:
        return _Column(name, _FLOAT_TYPES[kind], values.astype(_FLOAT_TYPES[kind], copy=False))
    if values.dtype.kind == "M":
        return _Column(name, "date32", _days_from_datetime64(name, values, np))
    if values.dtype.kind == "O":
        type_name, converted = _object_column(name, values, np)
        return _Column(name, type_name, converted)
    if values.dtype.kind == "b":
        raise _unsupported(name, "dtype bool", "store it as int32 with astype('int32')")
    if kind == "uint64":
        raise _unsupported(name, "dtype uint64", "int64 cannot hold every uint64")
    if values.dtype.kind == "U":
        return _Column(name, "string", values.tolist())
    raise _unsupported(name, f"dtype {values.dtype}")


def _arrow_array_column(name, array, pa) -> _Column:
    t = array.type
    if array.null_count:
        raise _missing(name, _first_true(array.is_null().to_numpy(zero_copy_only=False)))
    if pa.types.is_dictionary(t):
        return _arrow_array_column(name, array.cast(t.value_type), pa)
    widened = {
        pa.int8(): "int32", pa.int16(): "int32", pa.int32(): "int32", pa.int64(): "int64",
        pa.uint8(): "int32", pa.uint16(): "int32", pa.uint32(): "int64",
        pa.float16(): "float32", pa.float32(): "float32", pa.float64(): "float64",
    }
    if t in widened:
        target = widened[t]
        values = array.cast(_arrow_type(pa, target)) if t != _arrow_type(pa, target) else array
        return _Column(name, target, values.to_numpy())
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        return _Column(name, "string", array.to_pylist())
    if pa.types.is_date32(t) or pa.types.is_date64(t):
        days = array.cast(pa.date32()).cast(pa.int32())
        return _Column(name, "date32", days.to_numpy())
    if pa.types.is_timestamp(t) and t.tz is None:
        return _Column(name, "date32", _days_from_datetime64(name, array.to_numpy(), _numpy()))
    if pa.types.is_boolean(t):
        raise _unsupported(name, "type bool", "store it as int32")
    raise _unsupported(name, f"Arrow type {t}")


def _columns_of(data) -> tuple[list[_Column], int]:
    """The columns of a pandas DataFrame or a pyarrow Table, and the row count."""
    pd = sys.modules.get("pandas")
    pa = sys.modules.get("pyarrow")
    if pd is not None and isinstance(data, pd.DataFrame):
        np = _numpy()
        index = data.index
        if index.nlevels > 1 or index.name is not None:
            raise ValueError(
                "the DataFrame's named index would be lost: reset_index() keeps it as a column, "
                "reset_index(drop=True) drops it"
            )
        names = list(data.columns)
        _check_names(names)
        return [_pandas_series_column(n, data.iloc[:, i], pd, np) for i, n in enumerate(names)], len(data)
    if pa is not None and isinstance(data, (pa.Table, pa.RecordBatch)):
        names = list(data.column_names)
        _check_names(names)
        columns = []
        for i, name in enumerate(names):
            col = data.column(i)
            if isinstance(col, pa.ChunkedArray):
                col = col.combine_chunks()
            columns.append(_arrow_array_column(name, col, pa))
        return columns, data.num_rows
    raise TypeError(f"write_table takes a pandas DataFrame or a pyarrow Table, not {type(data).__name__}")


def _check_names(names):
    if not names:
        raise ValueError("the table has no columns")
    seen = set()
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"column names must be str; one is {name!r} ({type(name).__name__})")
        if name in seen:
            raise ValueError(f"column {name!r} appears twice")
        seen.add(name)


def write_table(path, data, pqc_columns=(), *, public_key: bytes, key_id: bytes,
                row_group_size: int = _ext.ROWS_PER_RG, progress: bool = False) -> None:
    """Write a pandas DataFrame or a pyarrow Table to a .yalm file.

    Args:
        path: the .yalm file to write. It is written under a temporary name
            in the same directory and renamed when complete, so a failure
            leaves no partial file and any earlier file of that name as it was.
            As with open(path, "w"), a symbolic link is written through to
            the file it names; a file replaced keeps its mode (and its owner
            and group where permitted). Temporaries left by a writer that was
            killed are removed.
        data: a pandas DataFrame or a pyarrow Table.
        pqc_columns: names of the columns to encrypt; they must hold strings
            of at most 256 UTF-8 bytes, not ending in a zero byte. A name
            that is not a column is refused (KeyError).
        public_key: ML-KEM-768 public key (from keygen() or load_public_key()).
        key_id: 16-byte key ID naming the key pair (from generate_key_id()).
        row_group_size: rows per row group, 1 to ROWS_PER_RG (100000).
        progress: show a progress bar over the row groups (needs tqdm).

    Types: int32, int64, float32 and float64 as themselves (int8, int16,
    uint8 and uint16 widened to int32, uint32 to int64, float16 to float32);
    str columns (object, pandas' string dtypes, Arrow string) as string;
    datetime.date values, datetime64 values at midnight and Arrow date32 or
    date64 as date32. Missing values, bool and every other type are refused
    with a TypeError or ValueError naming the column. An unnamed pandas index
    is not stored; a named one is refused (reset_index() keeps it).
    """
    if isinstance(pqc_columns, (str, bytes)):
        raise TypeError("pqc_columns must be a list of column names, not a single string")
    pqc_columns = list(pqc_columns)
    if isinstance(row_group_size, bool) or not isinstance(row_group_size, int) or not 1 <= row_group_size <= _ext.ROWS_PER_RG:
        raise ValueError(f"row_group_size must be an int from 1 to {_ext.ROWS_PER_RG}")
    columns, row_count = _columns_of(data)
    names = [c.name for c in columns]
    # A name in pqc_columns that is no column is refused by the Writer
    # (KeyError), before the file is created.
    for column in columns:
        if column.name in pqc_columns and column.type_name != "string":
            raise TypeError(
                f"encrypted column {column.name!r} must hold strings, not {column.type_name}; "
                "convert it first (for example with astype(str))"
            )

    bar = _progress_bar(progress, total=row_count, unit="row", unit_scale=True, desc="writing")
    try:
        with _files.FileReplacement(path) as out:
            try:
                writer = _ext.Writer(out.temporary, names, [c.type_name for c in columns], pqc_columns, public_key, key_id)
            except RuntimeError as e:
                raise RuntimeError(str(e).replace(out.temporary, out.path)) from None
            with writer:
                for start in range(0, row_count, row_group_size):
                    stop = min(start + row_group_size, row_count)
                    writer.write_batch({c.name: c.slice(start, stop) for c in columns}, stop - start)
                    if bar is not None:
                        bar.update(stop - start)
            out.commit()
    finally:
        if bar is not None:
            bar.close()


__all__ = ["write_table", "read_pandas", "read_arrow"]
