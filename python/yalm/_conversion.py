"""One reader's query results as a pandas DataFrame or a pyarrow Table:
``Reader.to_pandas`` and ``Reader.to_arrow``, and the frames the many-file
readers and Dask put together. pandas and pyarrow are imported when a
function needs them."""

from __future__ import annotations

import datetime

from . import _columns, _logical, _types
from ._optional import _numpy, _pandas, _pyarrow
from ._types import BUFFER_DTYPES as _BUFFER_DTYPES
from ._types import EPOCH as _EPOCH
from ._types import NULLABLE_DTYPES as _NULLABLE_DTYPES
from ._types import arrow_type as _arrow_type

# The day numbers that datetime.date can show.
_MIN_DAY = (datetime.date.min - _EPOCH).days
_MAX_DAY = (datetime.date.max - _EPOCH).days
# The dtype of a nullable integer column: pandas' own masked integers (a
# nullable float column is a plain float one, NaN where missing, as pandas
# reads one from Parquet).
_MASKED_INTEGERS = {name: _NULLABLE_DTYPES[name] for name in _types.INTEGERS}


def _resolve(reader, where, columns, filters=None):
    schema = reader.schema()
    checked = _columns.check_query(schema, where, filters)
    names = _columns.check_columns(schema, columns)
    value_types = _types.value_types(schema)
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
    if not isinstance(type_name, _logical.Logical) and type_name not in _types.TYPES:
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
    # Floats as pandas reads them from Parquet: NaN where missing.
    floats = values.copy()
    floats[missing] = np.nan
    return floats


def _dates(name, values):
    """datetime.date objects, as pandas reads dates from Parquet; a day they
    cannot show is refused rather than left a number among dates."""
    outside = (values < _MIN_DAY) | (values > _MAX_DAY)
    if outside.any():
        raise _day_out_of_range(name, int(values[outside.argmax()]))
    return values.astype("datetime64[D]").astype(object)


def _masked_integer_dtype(pd, t):
    """pandas' masked dtype of an Arrow integer type (Int8, UInt16, ...)."""
    text = str(t)
    return pd.api.types.pandas_dtype("UInt" + text[4:] if text.startswith("uint") else text.capitalize())


def _logical_pandas(pd, logical, array, nullable):
    """A logical column's Arrow array as pandas holds it: the pandas dtype
    the file records (a nullable extension dtype, category), else what
    pandas reads from Parquet, missing values in a dtype that holds them
    (masked integers, boolean) for a column the file marks nullable."""
    pa = _pyarrow()
    pandas_dtype = logical.extras.get("pandas")
    t = array.type
    if pandas_dtype is not None and not pa.types.is_dictionary(t):
        dtype = pd.api.types.pandas_dtype(pandas_dtype)
        return array.to_pandas(types_mapper=lambda _: dtype).array
    if nullable and pa.types.is_integer(t):
        dtype = _masked_integer_dtype(pd, t)
        return array.to_pandas(types_mapper=lambda _: dtype).array
    if nullable and pa.types.is_boolean(t):
        return array.to_pandas(types_mapper=lambda _: pd.BooleanDtype()).array
    if pa.types.is_date(t):
        return array.to_pandas(date_as_object=True).array
    return array.to_pandas().array


def _pandas_column(pd, np, name, type_name, row_count, data, string_dtype, nullable=False):
    _check_type(name, type_name)
    if isinstance(type_name, _logical.Logical):
        return _logical_pandas(pd, type_name, _arrow_column(_pyarrow(), type_name, row_count, data), nullable)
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


def _stored(type_name) -> str:
    return type_name.stored if isinstance(type_name, _logical.Logical) else type_name


def empty_frame(names, types, nullable=()):
    """A DataFrame of no rows with the columns and dtypes to_pandas gives."""
    data = [bytearray() if _stored(t) in _BUFFER_DTYPES else [] for t in types]
    return frame_from_arrays(names, types, 0, data, nullable)


def _arrow_column(pa, type_name, row_count, data):
    if isinstance(type_name, _logical.Logical):
        stored = _arrow_column(pa, type_name.stored, row_count, data)
        return (_logical.from_text if type_name.encrypted else _logical.from_stored)(stored, type_name)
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
