"""Data frames: ``Reader.to_pandas`` and ``Reader.to_arrow``, ``write_table``
from a pandas DataFrame or a pyarrow Table, and ``read_pandas`` /
``read_arrow`` over many files.

pandas and pyarrow are optional: each function imports what it needs when it
is called, and says which extra to install when it is missing.
"""

from __future__ import annotations

import contextlib
import datetime
import glob
import os
from collections.abc import Iterable

from . import _columns, _verify
from . import yalm as _ext
from ._optional import EPOCH as _EPOCH
from ._optional import _numpy, _pandas, _progress_bar, _pyarrow
from ._optional import arrow_type as _arrow_type
# write_table is part of this module; _Column is reached through it by tests.
from ._writing import _Column, write_table  # noqa: F401

# numpy dtype of each fixed-width column type, as the reader hands it over
# (native byte order).
_BUFFER_DTYPES = {"int32": "int32", "date32": "int32", "int64": "int64", "float32": "float32", "float64": "float64"}
# pandas' nullable dtype for a fixed-width column that has nulls in a file
# that does not mark it nullable (written by another tool).
_NULLABLE_DTYPES = {"int32": "Int32", "int64": "Int64", "float32": "Float32", "float64": "Float64"}
# The dtype of a nullable integer column: pandas' own masked integers.
_MASKED_INTEGERS = {"int32": "Int32", "int64": "Int64"}
# A nullable float column is Arrow-backed (pd.ArrowDtype): Arrow keeps a NaN
# value apart from a missing one everywhere, where pandas' masked floats may
# take a NaN for missing.
_ARROW_FLOATS = ("float32", "float64")
# The day numbers that datetime.date can show.
_MIN_DAY = (datetime.date.min - _EPOCH).days
_MAX_DAY = (datetime.date.max - _EPOCH).days
# The column types the conversions know; a file written by other software
# may hold another (schema() names it "unknown (code)").
_TYPES = ("int32", "int64", "float32", "float64", "date32", "string")


# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------


def _resolve(reader, where, columns, filters=None):
    schema = reader.schema()
    checked = _columns.check_query(schema, where, filters)
    names = _columns.check_columns(schema, columns)
    value_types = {c["name"]: ("string" if c["encrypted"] else c["type"]) for c in schema}
    return schema, checked, names, value_types


def nullable_columns(schema) -> set:
    """The names of the columns a file marks as able to hold missing values."""
    return {c["name"] for c in schema if c.get("nullable")}


def _query(reader, where, columns, row_groups, strings_as_buffers, filters=None):
    schema, checked, names, value_types = _resolve(reader, where, columns, filters)
    row_groups = None if row_groups is None else list(row_groups)
    row_count, data = reader._query_arrays(names, row_groups, strings_as_buffers, filters=checked)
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
    """A pyarrow string array over the (offsets, bytes[, validity])
    bytearrays of Reader._query_arrays, without a copy."""
    offsets, data = buffers[0], buffers[1]
    validity = pa.py_buffer(buffers[2]) if len(buffers) == 3 else None
    arrow_type = pa.string() if len(offsets) == 4 * (row_count + 1) else pa.large_string()
    return pa.Array.from_buffers(arrow_type, row_count, [validity, pa.py_buffer(offsets), pa.py_buffer(data)])


def _missing_mask(np, validity, row_count):
    """True where Arrow's validity bitmap marks a row as missing."""
    bits = np.unpackbits(np.frombuffer(validity, dtype=np.uint8), bitorder="little")[:row_count]
    return bits == 0


def _nullable_fixed(pd, np, name, type_name, row_count, values, missing):
    """A fixed-width column of a nullable column in the dtype that holds
    missing values (dates stay datetime.date objects, None where missing)."""
    if type_name == "date32":
        dates = _dates(name, np.where(missing, 0, values))
        dates[missing] = None
        return dates
    if type_name in _MASKED_INTEGERS:
        return pd.arrays.IntegerArray(values.copy(), missing.copy())
    try:
        pa = _pyarrow()
    except ImportError:
        return pd.arrays.FloatingArray(values.copy(), missing.copy())
    arrow_type = _arrow_type(pa, type_name)
    array = pa.array(values, type=arrow_type, mask=missing)
    return pd.arrays.ArrowExtensionArray(array)


def _dates(name, values):
    """datetime.date objects, as pandas reads dates from Parquet; a day they
    cannot show is refused rather than left a number among dates."""
    outside = (values < _MIN_DAY) | (values > _MAX_DAY)
    if outside.any():
        raise _day_out_of_range(name, int(values[outside.argmax()]))
    return values.astype("datetime64[D]").astype(object)


def _pandas_column(pd, np, name, type_name, row_count, data, string_dtype, nullable=False):
    _check_type(name, type_name)
    if isinstance(data, tuple) and type_name == "string":
        return pd.array(_arrow_strings(_pyarrow(), row_count, data), dtype=string_dtype)
    if isinstance(data, tuple):  # (values, validity): some row is null
        values = np.frombuffer(data[0], dtype=_BUFFER_DTYPES[type_name])
        return _nullable_fixed(pd, np, name, type_name, row_count, values, _missing_mask(np, data[1], row_count))
    if isinstance(data, bytearray):
        values = np.frombuffer(data, dtype=_BUFFER_DTYPES[type_name])
        if nullable:
            return _nullable_fixed(pd, np, name, type_name, row_count, values, np.zeros(row_count, dtype=bool))
        if type_name == "date32":
            return _dates(name, values)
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


def frame_from_arrays(names, types, row_count, data, nullable=()):
    """A pandas DataFrame from the output of Reader._query_arrays; the
    columns named in `nullable` get dtypes that hold missing values."""
    pd = _pandas()
    np = _numpy()
    string_dtype = default_string_dtype(pd)
    columns = {
        name: _pandas_column(pd, np, name, t, row_count, d, string_dtype, name in nullable)
        for name, t, d in zip(names, types, data)
    }
    return pd.DataFrame(columns, index=pd.RangeIndex(row_count), copy=False)


def empty_frame(names, types, nullable=()):
    """A DataFrame of no rows with the columns and dtypes to_pandas gives."""
    data = [bytearray() if t in _BUFFER_DTYPES else [] for t in types]
    return frame_from_arrays(names, types, 0, data, nullable)


def _arrow_column(pa, type_name, row_count, data):
    arrow_type = _arrow_type(pa, type_name)
    if isinstance(data, tuple) and type_name == "string":
        return _arrow_strings(pa, row_count, data)
    if isinstance(data, tuple):  # (values, validity)
        return pa.Array.from_buffers(arrow_type, row_count, [pa.py_buffer(data[1]), pa.py_buffer(data[0])])
    if isinstance(data, bytearray):
        return pa.Array.from_buffers(arrow_type, row_count, [None, pa.py_buffer(data)])
    if type_name == "date32":
        return pa.array(data, type=pa.int32()).cast(arrow_type)
    return pa.array(data, type=arrow_type)


def table_from_arrays(names, types, row_count, data, nullable=()):
    """A pyarrow Table from the output of Reader._query_arrays; a field is
    nullable when its column is named in `nullable` or has a null."""
    pa = _pyarrow()
    arrays = [_arrow_column(pa, t, row_count, d) for t, d in zip(types, data)]
    fields = [pa.field(n, a.type, nullable=n in nullable or a.null_count > 0) for n, a in zip(names, arrays)]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


def reader_to_pandas(reader, where=None, columns=None, row_groups=None, filters=None, nullable=None):
    """Reader.to_pandas: see its docstring. `nullable`: the columns given
    dtypes that hold missing values (default: those the file marks)."""
    pd = _pandas()
    row_count, names, types, data = _query(reader, where, columns, row_groups, _strings_as_arrow(pd), filters)
    if nullable is None:
        nullable = nullable_columns(reader.schema())
    return frame_from_arrays(names, types, row_count, data, nullable)


def reader_to_arrow(reader, where=None, columns=None, row_groups=None, filters=None, nullable=None):
    """Reader.to_arrow: see its docstring."""
    _pyarrow()
    row_count, names, types, data = _query(reader, where, columns, row_groups, True, filters)
    if nullable is None:
        nullable = nullable_columns(reader.schema())
    return table_from_arrays(names, types, row_count, data, nullable)


# The files of a directory that the many-file readers take.
_DIRECTORY_PATTERN = "*.yalm"


def expand_paths(paths_or_glob) -> list[str]:
    """A path, a directory, a glob pattern, or a list of these, as a list of
    paths; a directory stands for its .yalm files and a pattern for its
    matches, each sorted by name, and each must hold at least one file."""
    if isinstance(paths_or_glob, (str, os.PathLike)):
        items = [paths_or_glob]
    elif isinstance(paths_or_glob, Iterable) and not isinstance(paths_or_glob, bytes):
        items = list(paths_or_glob)
    else:
        raise TypeError("expected a path, a glob pattern or a list of paths")
    paths = []
    for item in items:
        item = os.fspath(item)
        if os.path.isdir(item):
            pattern = os.path.join(glob.escape(item), _DIRECTORY_PATTERN)
            matches = sorted(p for p in glob.glob(pattern) if os.path.isfile(p))
            if not matches:
                raise FileNotFoundError(f"no .yalm file in the directory {item!r} (nothing matches {pattern!r})")
            paths.extend(matches)
        elif glob.has_magic(item):
            matches = sorted(glob.glob(item))
            if not matches:
                raise FileNotFoundError(f"no file matches the pattern {item!r}")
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


def key_id_check(secret_key, key_id=None) -> tuple[bytes, str] | None:
    """The key ID that the secret key given belongs to, with where it comes
    from for messages: `key_id` when given, else the key_id file of a key
    given by its path (see keys.key_id_beside); None when neither is known."""
    if key_id is not None:
        if not isinstance(key_id, bytes):
            raise TypeError(f"key_id must be bytes, not {type(key_id).__name__}")
        if len(key_id) != _ext._KEY_ID_LEN:
            raise ValueError(f"key_id must be {_ext._KEY_ID_LEN} bytes")
        return key_id, "the key_id given"
    if isinstance(secret_key, (str, os.PathLike)):
        from .keys import key_id_beside, load_key_id

        beside = key_id_beside(secret_key)
        if beside is not None:
            return load_key_id(beside), beside
    return None


@contextlib.contextmanager
def key_passed_as_argument():
    """The reader's refusal of an encrypted column without the secret key,
    worded for the functions that take the key as secret_key= (read_pandas,
    read_arrow, Dask's read_yalm): a Reader's own says to call
    set_secret_key(), which their callers have no way to."""
    try:
        yield
    except RuntimeError as e:
        if str(e) != _ext._NEEDS_SECRET_KEY:
            raise
        raise RuntimeError(_ext._NEEDS_SECRET_KEY_ARGUMENT) from None


def _schema_signature(reader):
    return [(c["name"], c["type"], c["encrypted"]) for c in reader.schema()]


def _read_files(paths_or_glob, secret_key, where, columns, progress, convert, key_id=None, filters=None,
                verify_key=None, caller="read_pandas()"):
    from ._reader import Reader, check_key_id

    paths = expand_paths(paths_or_glob)
    key = resolve_secret_key(secret_key)
    check = key_id_check(secret_key, key_id) if key is not None else None
    verify = _verify.resolve_verify_key(caller, verify_key)
    # Every schema, the key ID when known and the signature when a verify
    # key is given are checked before any file is read.
    first_schema = None
    nullable = set()
    for path in paths:
        with Reader(path) as reader:
            signature = _schema_signature(reader)
            nullable |= nullable_columns(reader.schema())
            if check is not None:
                check_key_id(reader, *check)
            if verify is not None:
                _verify.verify_file(reader, path, verify)
        if first_schema is None:
            first_schema = signature
        elif signature != first_schema:
            raise ValueError(f"{path} has another schema than {paths[0]}")
    parts = []
    bar = _progress_bar(progress, total=len(paths), unit="file", desc="reading")
    try:
        for path in paths:
            with Reader(path) as reader:
                # The signature is checked on the very reader the data
                # comes from: a file swapped since the first pass is caught.
                if verify is not None:
                    _verify.verify_file(reader, path, verify)
                if key is not None:
                    reader.set_secret_key(key)
                # A column that may hold missing values in one file gets
                # the same dtype from every file.
                with key_passed_as_argument():
                    parts.append(convert(reader, where, columns, filters=filters, nullable=nullable))
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return parts


def read_pandas(paths_or_glob, secret_key=None, where=None, columns=None, progress=False, *, key_id=None,
                filters=None, verify_key=None):
    """Read one or many .yalm files of one schema into one pandas DataFrame.

    Args:
        paths_or_glob: a path, a directory (its .yalm files), a glob pattern
            ("data/*.yalm") or a list of these; files are read in that order
            (the files of a directory and a pattern's matches sorted by name).
            A directory or pattern with no file in it is an error.
        secret_key: the ML-KEM-768 secret key as bytes, or the path of a key
            file or of its directory (see save_keypair); needed only when
            encrypted columns are returned.
        where, columns, filters: as for Reader.to_pandas.
        progress: show a progress bar over the files (needs tqdm).
        key_id: the 16-byte key ID of the secret key (keyword only). When
            it is given, or the secret key is given by its directory or as a
            secret.key file with the key_id file beside it, a file written
            for another key ID is refused before anything is read, naming
            both key IDs.
        verify_key: an ML-DSA-65 verify key as bytes, or the path of a
            verify key file or of its directory (keyword only). When given,
            every file must be signed by this key pair and unchanged since:
            the whole read is refused with a RuntimeError naming the first
            file that is not signed, signed by another key pair or altered,
            and no data is returned. Checking a signature reads the whole
            file.
    """
    pd = _pandas()
    frames = _read_files(paths_or_glob, secret_key, where, columns, progress, reader_to_pandas, key_id, filters,
                         verify_key, "read_pandas()")
    return frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)


def read_arrow(paths_or_glob, secret_key=None, where=None, columns=None, progress=False, *, key_id=None,
               filters=None, verify_key=None):
    """Read one or many .yalm files of one schema into one pyarrow Table;
    the arguments are those of read_pandas."""
    pa = _pyarrow()
    tables = _read_files(paths_or_glob, secret_key, where, columns, progress, reader_to_arrow, key_id, filters,
                         verify_key, "read_arrow()")
    return tables[0] if len(tables) == 1 else pa.concat_tables(tables)


__all__ = ["write_table", "read_pandas", "read_arrow"]
