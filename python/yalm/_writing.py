"""write_table: a pandas DataFrame or a pyarrow Table converted column by
column and written to a .yalm file, one row group per batch."""

from __future__ import annotations

import datetime
import itertools
import json
import sys

from . import _arrow_input, _compression, _defaults, _file_metadata, _files, _logical
from . import yalm as _ext
from ._optional import _numpy, _progress_bar, _pyarrow
from ._types import EPOCH as _EPOCH
from ._types import arrow_type as _arrow_type
from ._writer import Writer


# The numpy dtype whose values a column of each fixed-width type stores as
# they are: a slice of such an array is handed to write_batch as it is, and
# copied whole through the buffer protocol.
_STORED_AS = {"int32": "int32", "int64": "int64", "float32": "float32", "float64": "float64", "date32": "int32"}


class _Column:
    """One column of the input, converted: its yalm type name and a function
    giving the values of rows [start, stop) as write_batch takes them; for a
    column of a logical type (or an encrypted one of a type other than
    string, whose values are then texts) its _logical.Logical."""

    def __init__(self, name: str, type_name: str, values, missing=None, logical=None):
        self.name = name
        self.type_name = type_name
        self._values = values  # a numpy array or a list
        # A numpy bool array, True where the value is missing; None when
        # no value is.
        self._missing = missing if missing is not None and missing.any() else None
        self.logical = logical

    @property
    def has_missing(self) -> bool:
        return self._missing is not None

    def slice(self, start: int, stop: int):
        part = self._values[start:stop]
        stored_as = _STORED_AS.get(self.type_name)
        if stored_as is not None and self._missing is None and \
                getattr(getattr(part, "dtype", None), "name", None) == stored_as and part.flags.c_contiguous:
            return part
        values = part.tolist() if hasattr(part, "tolist") else list(part)
        if self._missing is not None:
            for position in self._missing[start:stop].nonzero()[0].tolist():
                values[position] = None
        return values

    def to_arrow(self, pa):
        """The column's values as an Arrow array of its stored type."""
        values = self.slice(0, None)
        if self.type_name == DATE32:
            return pa.array(values, type=pa.int32()).cast(pa.date32())
        return pa.array(values, type=_arrow_type(pa, self.type_name))


DATE32 = "date32"


def _unsupported(name, what, hint=""):
    return TypeError(f"column {name!r}: {what} is not supported by yalm" + (f"; {hint}" if hint else ""))


def _is_missing(value) -> bool:
    """None, pandas NA, NaT, or a float NaN standing for a missing value
    (in an object column)."""
    return value is None or (isinstance(value, float) and value != value) or \
        type(value).__name__ in ("NAType", "NaTType")


# How write_batch names a row in its errors, and how write_table does.
_OF_THE_BATCH = " of the batch"
_OF_THE_TABLE = " of the table"


def _first_true(mask) -> int:
    return int(mask.argmax())


def _object_column(name, values, np):
    """An object column: all str (string) or all datetime.date (date32),
    with missing values (None, NaN, pandas NA, NaT) among them; a column of
    missing values only is a string column."""
    missing = np.zeros(len(values), dtype=bool)
    if len(values) == 0:
        return "string", [], missing
    kinds = set()
    for position, v in enumerate(values):
        if isinstance(v, str):
            kinds.add("string")
        elif isinstance(v, datetime.date) and not isinstance(v, datetime.datetime):
            kinds.add("date32")
        elif _is_missing(v):
            missing[position] = True
        else:
            raise _unsupported(name, f"a value of type {type(v).__name__} (row {position})",
                               "object columns must hold str or datetime.date values")
        if len(kinds) > 1:
            raise TypeError(f"column {name!r} mixes str and datetime.date values")
    kind = kinds.pop() if kinds else "string"
    if kind == "string":
        return "string", [None if m else v for v, m in zip(values, missing.tolist())], missing
    return "date32", np.array([0 if m else (v - _EPOCH).days for v, m in zip(values, missing.tolist())],
                              dtype="int32"), missing


def _logical_column(name, array, pa, encrypted, extras=None) -> _Column:
    """A column of a logical type (or an encrypted one): its values in the
    stored form (the canonical texts when encrypted) and its Logical."""
    t = array.type
    column_entry = _logical.entry(name, t, encrypted, extras)
    if encrypted:
        missing = array.is_null().to_numpy(zero_copy_only=False)
        column = _Column(name, "string", _logical.to_text(name, array), missing)
    else:
        column = _plain_arrow_column(name, _logical.to_stored(name, array), pa)
    if column_entry is not None:
        column.logical = _logical.with_extras(_logical.Logical(str(t), column.type_name, encrypted), extras or {})
    return column


def _arrow_of_series(name, series, pa):
    """A pandas column as an Arrow array, missing values (NaN in floats
    too, as Table.from_pandas takes them) as nulls."""
    try:
        array = pa.array(series, from_pandas=True)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError, TypeError, ValueError):
        raise _unsupported(name, f"dtype {series.dtype}", _HINT) from None
    if isinstance(array.type, pa.ExtensionType):  # periods, intervals
        raise _unsupported(name, f"dtype {series.dtype}", _HINT)
    return array.combine_chunks() if isinstance(array, pa.ChunkedArray) else array


_HINT = "convert it first (for example to string with astype(str))"


def _string_extras(pd, dtype) -> dict:
    """The pandas dtype of a string column to record: none for pandas'
    default string dtype."""
    from ._conversion import default_string_dtype
    if dtype == default_string_dtype(pd) or dtype.na_value is not pd.NA:
        return {}
    return {"pandas": f"string[{dtype.storage}]"}


def _categorical_column(name, series, pd, np, encrypted) -> _Column:
    dtype = series.dtype
    categories = dtype.categories
    if len(categories) and all(isinstance(c, str) for c in categories):
        pa = _pyarrow()
        array = pa.DictionaryArray.from_arrays(
            pa.array(series.cat.codes.to_numpy(), mask=series.cat.codes.to_numpy() < 0).cast(pa.int32()),
            pa.array(list(categories), type=pa.string()), ordered=bool(dtype.ordered))
        return _logical_column(name, array, pa, encrypted, {"categories": list(categories)})
    codes = series.cat.codes.to_numpy()
    missing = codes < 0
    if missing.any() and len(categories):
        # The first category stands in for the missing values.
        filled = pd.Series(categories.take(np.where(missing, 0, codes)))
        return _with_missing(_pandas_series_column(name, filled, pd, np, encrypted), missing)
    if missing.any():
        return _Column(name, "string", [None] * len(codes), missing)
    return _pandas_series_column(name, series.astype(categories.dtype), pd, np, encrypted)


# The numpy dtypes written as they are: today's stored types.
_PLAIN_NUMPY = ("int32", "int64", "float32", "float64")


def _pandas_series_column(name, series, pd, np, encrypted=False) -> _Column:
    dtype = series.dtype
    if isinstance(dtype, pd.ArrowDtype):
        pa = _pyarrow()
        return _arrow_array_column(name, _arrow_of_series(name, series, pa), pa, encrypted)
    if isinstance(dtype, pd.CategoricalDtype):
        return _categorical_column(name, series, pd, np, encrypted)
    if isinstance(dtype, pd.StringDtype):
        missing = series.isna().to_numpy()
        column = _Column(name, "string", series.to_numpy(dtype=object, na_value=None), missing)
        extras = _string_extras(pd, dtype)
        if extras:
            column.logical = _logical.Logical("string", "string", encrypted, json.dumps(extras, sort_keys=True))
        return column
    if pd.api.types.is_extension_array_dtype(dtype):
        # The nullable integer, float and boolean dtypes.
        numpy_name = str(getattr(dtype, "numpy_dtype", ""))
        if numpy_name in _PLAIN_NUMPY:
            missing = series.isna().to_numpy()
            column = _numpy_column(name, series.to_numpy(dtype=numpy_name, na_value=0), np)
            return _with_missing(column, missing)
        pa = _pyarrow()
        extras = {"pandas": str(dtype)} if numpy_name else None
        return _arrow_array_column(name, _arrow_of_series(name, series, pa), pa, encrypted, extras)
    values = series.to_numpy()
    if str(values.dtype) in _PLAIN_NUMPY:
        column = _numpy_column(name, values, np)
        if values.dtype.kind == "f":
            # NaN in a pandas float column is missing, as pandas and
            # pyarrow take it.
            column = _with_missing(column, np.isnan(values))
        return column
    if values.dtype.kind == "O":
        try:
            type_name, converted, missing = _object_column(name, values, np)
            return _Column(name, type_name, converted, missing)
        except TypeError as refused:
            # Values of one other type Arrow knows (Decimal, bytes, bool,
            # datetime.time, datetime.datetime) make a logical column.
            pa = _pyarrow()
            try:
                array = _arrow_of_series(name, series, pa)
            except TypeError:
                raise refused from None
            return _arrow_array_column(name, array, pa, encrypted)
    if values.dtype.kind == "U":
        return _Column(name, "string", values.tolist())
    pa = _pyarrow()
    return _arrow_array_column(name, _arrow_of_series(name, series, pa), pa, encrypted)


def _with_missing(column: _Column, missing) -> _Column:
    """`column` with the rows of `missing` (also) missing."""
    if column._missing is not None:
        missing = missing | column._missing
    return _Column(column.name, column.type_name, column._values, missing, column.logical)


def _numpy_column(name, values, np) -> _Column:
    kind = str(values.dtype)
    if kind in ("int32", "int64"):
        return _Column(name, kind, values)
    if kind in ("float32", "float64"):
        return _Column(name, kind, values)
    raise _unsupported(name, f"dtype {values.dtype}", _HINT)


def _plain_arrow_column(name, array, pa) -> _Column:
    """A column of one of the stored types (int32, int64, float32, float64,
    date32, string) or of nulls only."""
    t = array.type
    if array.null_count:
        # The values with the nulls filled in, marked missing (a NaN stays
        # a value).
        missing = array.is_null().to_numpy(zero_copy_only=False)
        if pa.types.is_null(t):
            return _Column(name, "string", [None] * len(array), missing)
        fill = "" if pa.types.is_string(t) else 0
        filled = array.fill_null(pa.scalar(fill, type=t))
        return _with_missing(_plain_arrow_column(name, filled, pa), missing)
    if pa.types.is_string(t):
        return _Column(name, "string", array.to_pylist())
    if pa.types.is_date32(t):
        return _Column(name, DATE32, array.cast(pa.int32()).to_numpy())
    if pa.types.is_null(t):
        return _Column(name, "string", [None] * len(array))
    return _Column(name, _logical.PLAIN[str(t)], array.to_numpy())


def _arrow_array_column(name, array, pa, encrypted=False, extras=None) -> _Column:
    t = array.type
    if pa.types.is_dictionary(t) and extras is None and pa.types.is_string(t.value_type):
        extras = {"categories": array.dictionary.to_pylist()}
    plain = pa.types.is_null(t) or str(t) in _logical.PLAIN
    if plain and not extras and not (encrypted and not pa.types.is_string(t) and not pa.types.is_null(t)):
        return _plain_arrow_column(name, array, pa)
    return _logical_column(name, array, pa, encrypted, extras)


def _encrypted_as_text(column: _Column, pa) -> _Column:
    """A plain column of a type other than string, encrypted: its values as
    their canonical texts."""
    if column.type_name == "string" or column.logical is not None:
        return column
    return _logical_column(column.name, column.to_arrow(pa), pa, True)


def _columns_of(data, encrypted=()) -> tuple[list[_Column], int]:
    """The columns of a pandas DataFrame or a pyarrow Table, and the row
    count; the columns named in `encrypted` hold their values' texts."""
    pd = sys.modules.get("pandas")
    pa = sys.modules.get("pyarrow")
    if pd is not None and isinstance(data, pd.DataFrame):
        np = _numpy()
        names = list(data.columns)
        _check_names(names)
        columns = [_pandas_series_column(n, data.iloc[:, i], pd, np, n in encrypted) for i, n in enumerate(names)]
    elif pa is not None and isinstance(data, (pa.Table, pa.RecordBatch)):
        names = list(data.column_names)
        _check_names(names)
        columns = []
        for i, name in enumerate(names):
            col = data.column(i)
            if isinstance(col, pa.ChunkedArray):
                col = col.combine_chunks()
            columns.append(_arrow_array_column(name, col, pa, name in encrypted))
    else:
        raise TypeError("write_table takes a pandas DataFrame or a pyarrow Table, a Polars DataFrame, a dict of "
                        "columns or an Arrow stream (a pyarrow RecordBatchReader or an object with "
                        f"__arrow_c_stream__), not {type(data).__name__}")
    return _as_text_where_encrypted(columns, encrypted), len(data)


def _as_text_where_encrypted(columns, encrypted) -> list[_Column]:
    """`columns` with those named in `encrypted` holding their values' texts."""
    if any(c.name in encrypted and c.type_name != "string" for c in columns):
        pa = _pyarrow()
        columns = [_encrypted_as_text(c, pa) if c.name in encrypted else c for c in columns]
    return columns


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


# Widths chosen by "auto" are multiples of this, so that a file tells the
# longest value's length only to within one AES block.
_AUTO_WIDTH_STEP = 16


def _utf8_lengths(values) -> list[int]:
    """The UTF-8 length of each str value (a lone surrogate counted as the
    Writer would see it; the Writer refuses it)."""
    return [0 if v is None else len(v) if v.isascii() else len(v.encode("utf-8", "surrogatepass")) for v in values]


def _longest(values) -> int:
    values = [v for v in values if v is not None]
    if len(values) == 0:
        return 0
    if all(map(str.isascii, values)):
        return max(map(len, values))
    return max(_utf8_lengths(values))


def _refuse_longer_values(name, values, width):
    """Refuses, before anything is written, the first value of an encrypted
    column longer than its slot, naming the column, the row of the table and
    the width (as the Writer does for the rows of one batch)."""
    if _longest(values) <= width:
        return
    for row, length in enumerate(_utf8_lengths(values)):
        if length > width:
            raise _about_value(RuntimeError(
                f"Column {name!r} row {row}{_OF_THE_TABLE} is {length} bytes (at most {width} for an encrypted column)"
            ), name, row)


def auto_width(longest: int) -> int:
    """The width "auto" gives a column whose longest value is `longest`
    bytes: rounded up to a multiple of 16, at least 16."""
    rounded = max(_AUTO_WIDTH_STEP, -(-longest // _AUTO_WIDTH_STEP) * _AUTO_WIDTH_STEP)
    return min(rounded, _ext._MAX_SLOT_BYTES)


def _slot_widths(pqc_width, columns, pqc_columns) -> dict:
    """pqc_width (an int, "auto" or a dict per column) as the Writer's
    pqc_widths; every encrypted value is checked against its width."""
    if isinstance(pqc_width, dict):
        asked = {name: _defaults.PQC_WIDTH for name in pqc_columns}
        asked.update(pqc_width)
    elif pqc_width == "auto" or (isinstance(pqc_width, int) and not isinstance(pqc_width, bool)):
        asked = {name: pqc_width for name in pqc_columns}
    else:
        raise TypeError(f"pqc_width must be an int, 'auto' or a dict of column name to width, "
                        f"not {type(pqc_width).__name__}")
    # A name that is not an encrypted column is left for the Writer to
    # refuse (KeyError), before the file is created.
    widths = {}
    for name, width in asked.items():
        column = next((c for c in columns if c.name == name and name in pqc_columns), None)
        if column is None:
            # Refused by the Writer for its name, whatever the width.
            widths[name] = width if width != "auto" else _ext._MAX_VALUE_BYTES
            continue
        if width != "auto":
            widths[name] = width
            continue
        longest = _longest(column.slice(0, None))
        if longest > _ext._MAX_SLOT_BYTES:
            _refuse_longer_values(name, column.slice(0, None), _ext._MAX_SLOT_BYTES)
        widths[name] = auto_width(longest)
    for column in columns:
        if column.name in pqc_columns:
            width = widths.get(column.name, _ext._MAX_VALUE_BYTES)
            if isinstance(width, int) and not isinstance(width, bool) and width >= 1:
                _refuse_longer_values(column.name, column.slice(0, None), width)
    return widths


def _pqc_modes(pqc_mode, pqc_columns) -> dict:
    """pqc_mode (a mode for every encrypted column, or a dict per column) as
    the Writer's pqc_modes, which refuses an unknown mode or column."""
    if isinstance(pqc_mode, dict):
        return dict(pqc_mode)
    if isinstance(pqc_mode, str):
        return {name: pqc_mode for name in pqc_columns}
    raise TypeError(f"pqc_mode must be 'value', 'page' or a dict of column name to mode, "
                    f"not {type(pqc_mode).__name__}")


def _value_name(column: str, row: int, of: str) -> str:
    """How the Writer names a value in its errors ("Column 'c' row 3 of the
    batch"), and write_table with `of` the table."""
    return f"Column '{column}' row {row}{of}"


def _about_value(error: Exception, column: str, row: int) -> Exception:
    """`error`, carrying the column and row it concerns as the Writer's own
    errors about a value do."""
    error.column = column
    error.row = row
    return error


def _in_table(error: Exception, first_row: int) -> Exception:
    """write_batch's error about a value of the batch (the column and the row
    within the batch are its attributes), as the same error about row
    first_row + row of the table; any other as it is."""
    column, row = getattr(error, "column", None), getattr(error, "row", None)
    if column is None or row is None:
        return error
    reason = str(error).removeprefix(_value_name(column, row, _OF_THE_BATCH))
    return _about_value(type(error)(_value_name(column, first_row + row, _OF_THE_TABLE) + reason), column,
                        first_row + row)


def write_table(path, data, pqc_columns=(), *, public_key: bytes, key_id: bytes,
                row_group_size: int = _ext.ROWS_PER_RG, progress: bool = False,
                pqc_width=_defaults.PQC_WIDTH, durable: bool = True, signing_key: bytes | None = None,
                compression: str | None = _defaults.COMPRESSION, compression_level: int | None = None,
                pqc_mode="value", metadata: dict | None = None) -> None:
    """Write a pandas DataFrame, a pyarrow Table, a Polars DataFrame, a dict
    of columns or an Arrow stream to a .yalm file.

    Args:
        path: the .yalm file to write. It is written under a temporary name
            in the same directory and renamed when complete, so a failure
            leaves any earlier file of that name as it was and no partial
            file there: the row groups written before it stay in the
            temporary for yalm.recover (the error's note says where), or the
            temporary goes if there were none.
            As with open(path, "w"), a symbolic link is written through to
            the file it names; a file replaced keeps its mode (and its owner
            and group where permitted). Temporaries left by a writer that was
            killed are removed, those with a crash-recovery journal (see
            yalm.recover) once this file has replaced `path`.
        data: a pandas DataFrame or a pyarrow Table; a Polars DataFrame or
            a dict of columns (lists or arrays), written as pyarrow Tables of
            them; or an Arrow stream (a pyarrow RecordBatchReader or any
            object with __arrow_c_stream__), read a batch and written a row
            group at a time, never whole. Of a stream, the columns marked
            nullable are the fields its schema marks nullable, and a width
            "auto" is the longest value of the first row group (a longer
            value later is refused, naming its row).
        pqc_columns: names of the columns to encrypt, of any type: each
            value is stored as its canonical text, of at most the column's
            width in UTF-8 bytes (see pqc_width), not ending in a zero byte.
            A name that is not a column is refused
            (KeyError).
        public_key: ML-KEM-768 public key (from keygen() or load_public_key()).
        key_id: 16-byte key ID naming the key pair (from generate_key_id()).
        row_group_size: rows per row group, 1 to ROWS_PER_RG (100000).
        progress: show a progress bar over the row groups (needs tqdm).
        pqc_width: the slot width of the encrypted columns, in bytes: "auto"
            (the default: each column's longest value rounded up to a
            multiple of 16, at least 16), an int (1 to 65535) for all of
            them, or a dict of column name to an int or "auto" (columns not
            named get "auto"). Every value takes its column's width whatever
            its length; the width itself is stored in the clear, so "auto"
            reveals the longest value's length to within 16 bytes (see
            SECURITY.md); 256 reveals only that no value is longer. A longer
            value is refused before anything is written, naming its column
            and row.
        durable: True (the default) flushes the file, and after the rename
            its directory, to stable storage (fsync) before returning, so
            that the file written survives a power cut, and each row group
            and then its journal record while the next row group is
            written, so that a power cut loses at most the last two row
            groups; False skips the flushes (for scratch files).
        signing_key: an ML-DSA-65 signing key (load_signing_key()) to sign
            the file with, as Writer(signing_key=...) does; None (the
            default): the file is not signed.
        compression: "zstd" (the default) or None: each clear column's
            chunk of each row group is compressed on its own; the file is
            then version 2, which readers older than this option refuse
            (None writes version 1). Encrypted columns are not compressed.
            pqc_width=256 with compression=None writes the file yalm.Writer
            writes by default.
        compression_level: the zstd level, 1 to 19 (default 1); only with
            compression. An unknown codec or a bad level raises ValueError
            before any file is touched.
        pqc_mode: how the encrypted columns are sealed: "value" (the
            default: each value in a slot of its width), "page" (each page
            of 4096 values packed, compressed when compression is on, and
            sealed as one message; the file is then version 2), or a dict of
            column name to either (columns not named: "value"). SECURITY.md
            says what each reveals.
        metadata: a dict of JSON values stored with the file, as
            Writer(metadata=...) stores it (Reader.metadata.user).

    Types: int32, int64, float32 and float64 as themselves; str columns
    (object, pandas' string dtypes, Arrow string) as string; datetime.date
    values and Arrow date32 as date32. Every other type pandas, numpy and
    Arrow have for one value (bool and pandas' boolean, int8, int16, uint8,
    uint16, uint32, uint64 where each value fits int64, float16, date64,
    timestamps of any unit with or without a zone, times of day,
    durations, decimals (Decimal objects, Arrow decimal128/256), binary
    (bytes objects), categoricals of str and Arrow dictionaries of strings,
    large_string and string_view) is stored as its logical type and read
    back as it went in (docs/FORMAT.md, "Logical types"); an encrypted
    column of any type holds the canonical text of its values. Missing
    values (None, pandas NA, NaT, NaN in a pandas float column, Arrow nulls)
    are stored as missing, and exactly the columns that have one are marked
    nullable; a NaN in an Arrow float column stays a value. Periods,
    intervals, nested lists and structs are refused with a TypeError naming
    the column (convert them to strings first).

    Kept with the values, in the file's metadata block, and given back by
    Reader.to_pandas(), to_arrow() and metadata: a DataFrame's attrs (JSON
    values) and its index, unless it is the default RangeIndex 0..n-1
    without a name (stored as leading columns, named as pyarrow names
    them, and set back as the index); an Arrow table's schema metadata and
    field metadata (as text). A table with none of these, written without
    metadata, gets no metadata block.
    """
    pqc_columns = _checked_arguments(pqc_columns, row_group_size, durable, signing_key, compression,
                                     compression_level)
    modes = _pqc_modes(pqc_mode, pqc_columns)
    data, stream = _arrow_input.table_or_stream(data)
    options = dict(public_key=public_key, key_id=key_id, progress=progress, durable=durable,
                   signing_key=signing_key, compression=compression, compression_level=compression_level,
                   pqc_modes=modes, metadata=metadata)
    if stream is not None:
        write_stream(path, stream, pqc_columns, row_group_size=row_group_size, pqc_width=pqc_width, **options)
        return
    recorded, data = _file_metadata.recorded_of(data)
    columns, row_count = _columns_of(data, set(pqc_columns))
    widths = _slot_widths(pqc_width, columns, pqc_columns)
    groups = ((start, {c.name: c.slice(start, min(start + row_group_size, row_count)) for c in columns},
               min(row_group_size, row_count - start)) for start in range(0, row_count, row_group_size))
    _write_groups(path, columns, pqc_columns, widths, [c.name for c in columns if c.has_missing], groups,
                  total=row_count, _recorded=recorded, **options)


def _checked_arguments(pqc_columns, row_group_size, durable, signing_key, compression, compression_level) -> list:
    """write_table's options checked before anything is read; pqc_columns
    as a list."""
    if isinstance(pqc_columns, (str, bytes)):
        raise TypeError("pqc_columns must be a list of column names, not a single string")
    _files.check_output_options("write_table()", durable, signing_key, durable_where="")
    if isinstance(row_group_size, bool) or not isinstance(row_group_size, int) or not 1 <= row_group_size <= _ext.ROWS_PER_RG:
        raise ValueError(f"row_group_size must be an int from 1 to {_ext.ROWS_PER_RG}")
    _compression.checked(compression, compression_level)
    return list(pqc_columns)


def _write_groups(path, columns, pqc_columns, widths, nullable, groups, *, public_key, key_id, progress, total,
                  explain=None, **writer_options) -> int:
    """Writes each (first row, {name: values}, row count) of `groups` as a
    row group of a file of `columns`; returns the rows written. `explain`,
    when given, rewords an error about a value of the table."""
    bar = _progress_bar(progress, total=total, unit="row", unit_scale=True, desc="writing")
    rows = 0
    try:
        # Left by an exception, the writer neither completes nor signs the
        # file: the row groups written stay for yalm.recover, `path` as it was.
        types = [c.logical.name if c.logical is not None else c.type_name for c in columns]
        extras = {c.name: c.logical.extras for c in columns if c.logical is not None and c.logical.extras}
        with Writer(path, [c.name for c in columns], types, pqc_columns, public_key, key_id,
                    _column_extras=extras, pqc_widths=widths, nullable=nullable, **writer_options) as writer:
            for start, batch, count in groups:
                try:
                    writer._write_stored(batch, count)
                except (RuntimeError, TypeError, ValueError, OverflowError) as e:
                    error = _in_table(e, start)
                    raise (error if explain is None else explain(error)) from None
                batch = None  # not held while the next group is read
                rows += count
                if bar is not None:
                    bar.update(count)
    finally:
        if bar is not None:
            bar.close()
    return rows


def stream_columns(pa, schema, encrypted=()) -> list[_Column]:
    """The columns a stream of `schema` is written as, with no values: each
    field's type as write_table converts an Arrow array of it (a column of
    nulls only as string)."""
    return _group_columns(pa, pa.table([pa.array([], type=f.type) for f in schema], schema=schema), encrypted)


def _group_columns(pa, table, encrypted=()) -> list[_Column]:
    """The columns of one row group of a stream. A dictionary column keeps
    no categories: later row groups may hold other values."""
    columns = [_Column(name, "string", [None] * table.num_rows) if pa.types.is_null(table.schema.field(i).type)
               else _arrow_array_column(name, table.column(i).combine_chunks(), pa, name in encrypted, extras={})
               for i, name in enumerate(table.column_names)]
    return _as_text_where_encrypted(columns, encrypted)


def _width_hint(auto_columns):
    """Adds to an error about a value of an encrypted column whose width
    "auto" chose from the first row group how to give a wider one."""
    def explain(error):
        if getattr(error, "column", None) not in auto_columns:
            return error
        return _about_value(type(error)(
            f"{error}; on a stream, pqc_width='auto' takes the longest value of the first row group: "
            f"give the width, pqc_width={{{error.column!r}: N}}"), error.column, error.row)
    return explain


def write_stream(path, stream, pqc_columns, *, row_group_size, pqc_width, nullable=None, **options) -> int:
    """write_table of a pyarrow RecordBatchReader, a row group at a time:
    the columns marked nullable are the fields the stream's schema marks
    nullable (or those named in `nullable`), and a width "auto" is the
    longest value of the first row group's. Returns the rows written."""
    pqc_columns = _checked_arguments(pqc_columns, row_group_size, options.get("durable", True),
                                     options.get("signing_key"), options.get("compression"),
                                     options.get("compression_level"))
    pa = _pyarrow()
    schema = _arrow_input.without_string_views(pa, stream.schema)
    _check_names(schema.names)
    columns = stream_columns(pa, schema, pqc_columns)
    tables = _arrow_input.row_groups(stream, row_group_size)
    first = next(tables, None)
    widths = _slot_widths(pqc_width, columns if first is None else _group_columns(pa, first, pqc_columns), pqc_columns)
    tables = itertools.chain([] if first is None else [first], tables)
    del first  # held by `tables` only until it is written
    auto = {name for name in pqc_columns if (pqc_width.get(name) if isinstance(pqc_width, dict) else pqc_width) == "auto"}
    if nullable is None:
        nullable = [f.name for f in schema if f.nullable]
    return _write_groups(path, columns, pqc_columns, widths, nullable, _table_groups(pa, tables, pqc_columns), total=None,
                         explain=_width_hint(auto), **options)


def _table_groups(pa, tables, encrypted):
    """write_batch's arguments for each Table of `tables`, dropping each
    before the next is pulled."""
    start = 0
    for table in tables:
        count = table.num_rows
        values = {c.name: c.slice(0, None) for c in _group_columns(pa, table, encrypted)}
        del table
        yield start, values, count
        del values
        start += count
