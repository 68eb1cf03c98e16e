"""Logical column types: the Arrow types a column can have beyond the six
stored ones, each stored as one of those (its values converted exactly), the
Arrow type's name kept in the file's metadata block. An encrypted column of
any type holds the canonical text of its values (docs/FORMAT.md, "Logical
types"). pyarrow does the conversions; it is imported when one is needed."""

from __future__ import annotations

import copy
import datetime
import decimal
import json
import re
from fractions import Fraction
from typing import NamedTuple

from ._optional import _numpy, _pyarrow

STRING = "string"
# The Arrow names of the six stored types: a clear column of one of these
# types needs no entry in the metadata block.
PLAIN = {"int32": "int32", "int64": "int64", "float": "float32", "double": "float64",
         "date32[day]": "date32", "string": STRING}
# Ticks of each time unit in a second.
TICKS_PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
# The most digits a decimal stored as a scaled int64 may have.
INT64_DECIMAL_DIGITS = 18
MILLISECONDS_PER_DAY = 86_400_000
INT64_MAX = 2**63 - 1
# The canonical texts of bool values.
TRUE_TEXT, FALSE_TEXT = "true", "false"
# The stored type of each small integer, bool and float16 name.
_WIDENED = {"int8": "int32", "int16": "int32", "uint8": "int32", "uint16": "int32", "bool": "int32",
            "uint32": "int64", "uint64": "int64", "halffloat": "float32"}
_HINT = "convert it to a supported type first (for example to string with astype(str))"


class Logical(NamedTuple):
    """A column's logical type: `name` as Arrow prints it, `stored` the type
    of the values in the file (string for an encrypted column: its text),
    and the metadata entry's other keys as JSON (categories, pandas dtype)."""
    name: str
    stored: str
    encrypted: bool
    extra: str = "{}"

    @property
    def extras(self) -> dict:
        return json.loads(self.extra)


def _simple_types(pa) -> dict:
    types = [pa.bool_(), pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(),
             pa.uint64(), pa.float16(), pa.float32(), pa.float64(), pa.date32(), pa.date64(), pa.string(),
             pa.large_string(), pa.string_view(), pa.binary(), pa.large_binary()]
    return {str(t): t for t in types}


_PATTERNS = (
    (re.compile(r"timestamp\[(s|ms|us|ns)(?:, tz=(.+))?\]"), lambda pa, m: pa.timestamp(m[1], m[2])),
    (re.compile(r"time32\[(s|ms)\]"), lambda pa, m: pa.time32(m[1])),
    (re.compile(r"time64\[(us|ns)\]"), lambda pa, m: pa.time64(m[1])),
    (re.compile(r"duration\[(s|ms|us|ns)\]"), lambda pa, m: pa.duration(m[1])),
    (re.compile(r"decimal128\((\d+), (\d+)\)"), lambda pa, m: pa.decimal128(int(m[1]), int(m[2]))),
    (re.compile(r"decimal256\((\d+), (\d+)\)"), lambda pa, m: pa.decimal256(int(m[1]), int(m[2]))),
    (re.compile(r"fixed_size_binary\[(\d+)\]"), lambda pa, m: pa.binary(int(m[1]))),
    (re.compile(r"dictionary<values=(string|large_string), indices=(u?int(?:8|16|32|64)), ordered=([01])>"),
     lambda pa, m: pa.dictionary(getattr(pa, m[2])(), arrow_type(m[1]), m[3] == "1")),
)


def arrow_type(name: str):
    """The pyarrow type Arrow prints as `name`; ValueError for any other."""
    pa = _pyarrow()
    simple = _simple_types(pa).get(name)
    if simple is not None:
        return simple
    for pattern, make in _PATTERNS:
        match = pattern.fullmatch(name)
        if match:
            return make(pa, match)
    raise ValueError(f"{name!r} is no column type yalm can store; the types are int32, int64, float32, float64, "
                     "date32, string and the Arrow types by the names Arrow prints (timestamp[us, tz=UTC], "
                     "decimal128(12, 2), bool, time64[us], duration[ns], uint16, halffloat, binary, ...)")


def refusal(name: str, what) -> TypeError:
    """The error for a column of a type no logical type covers."""
    return TypeError(f"column {name!r}: {what} is not supported by yalm; {_HINT}")


def stored_type(name: str, t) -> str:
    """The stored type of a clear column of Arrow type `t`."""
    pa = _pyarrow()
    text = str(t)
    if text in PLAIN:
        return PLAIN[text]
    if text in _WIDENED:
        return _WIDENED[text]
    if pa.types.is_timestamp(t) or pa.types.is_duration(t) or pa.types.is_time64(t):
        return "int64"
    if pa.types.is_time32(t):
        return "int32"
    if pa.types.is_date64(t):
        return "date32"
    if pa.types.is_decimal(t) and t.scale >= 0:
        return "int64" if t.precision <= INT64_DECIMAL_DIGITS else STRING
    if pa.types.is_dictionary(t) and (pa.types.is_string(t.value_type) or pa.types.is_large_string(t.value_type)):
        return STRING
    if (pa.types.is_large_string(t) or pa.types.is_string_view(t) or pa.types.is_binary(t)
            or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t)):
        return STRING
    raise refusal(name, f"Arrow type {t}")


def of_column(column: dict):
    """The Logical of a Reader.schema() column that has one, else None."""
    entry = column.get("logical")
    if entry is None:
        return None
    extra = {k: v for k, v in entry.items() if k != "type"}
    return Logical(entry["type"], column["type"], column["encrypted"], json.dumps(extra, sort_keys=True))


def entry(name: str, t, encrypted: bool, extra: dict | None = None) -> dict | None:
    """The metadata entry of a column of Arrow type `t`; None for a clear
    column of a stored type."""
    text = str(t)
    if text in PLAIN and (not encrypted or PLAIN[text] == STRING) and not extra:
        return None
    stored_type(name, t)  # refuses a type that cannot be stored
    return {"type": text, **(extra or {})}


def _ints(array):
    np = _numpy()
    return array.fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64, copy=False)


def _first_row(mask) -> int:
    return int(mask.argmax())


def _checked_uint64(name, array, pa):
    np = _numpy()
    values = array.fill_null(0).to_numpy(zero_copy_only=False)
    too_big = values > np.uint64(INT64_MAX)
    if too_big.any():
        row = _first_row(too_big)
        raise ValueError(f"column {name!r} row {row} holds {int(values[row])}, more than int64 holds "
                         "(yalm stores uint64 as int64); store the column as decimal128(20, 0) or as strings")
    return array.cast(pa.int64(), safe=False)


def _checked_date64(name, array, pa):
    ms = _ints(array.cast(pa.int64()))
    partial = ms % MILLISECONDS_PER_DAY != 0
    if partial.any():
        raise ValueError(f"column {name!r} row {_first_row(partial)} is a date64 with a time of day; "
                         "store it as timestamp[ms] (pa.timestamp('ms')) to keep the time")
    return array.cast(pa.date32())


def _scaled_decimals(array, pa):
    """Decimals of precision up to 18 as their int64 unscaled values."""
    np = _numpy()
    words = array.type.byte_width // 8
    raw = np.frombuffer(array.buffers()[1], dtype="<i8")
    low = raw.reshape(-1, words)[array.offset:array.offset + len(array), 0]
    return pa.array(low, type=pa.int64(), mask=array.is_null().to_numpy(zero_copy_only=False))


def _decimal_texts(array, pa):
    return pa.array([None if d is None else format(d, "f") for d in array.to_pylist()], type=pa.string())


def _hex_texts(array, pa):
    return pa.array([None if b is None else b.hex() for b in array.to_pylist()], type=pa.string())


def to_stored(name: str, array):
    """A clear column's Arrow array as an Arrow array of its stored type
    (nulls kept); values that cannot be stored are refused by row."""
    pa = _pyarrow()
    t = array.type
    target = stored_type(name, t)
    text = str(t)
    if text == "uint64":
        return _checked_uint64(name, array, pa)
    if pa.types.is_date64(t):
        return _checked_date64(name, array, pa)
    if pa.types.is_decimal(t):
        return _scaled_decimals(array, pa) if target == "int64" else _decimal_texts(array, pa)
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return _hex_texts(array, pa)
    if pa.types.is_dictionary(t):
        return array.cast(t.value_type).cast(pa.string())
    stored = {"int32": pa.int32(), "int64": pa.int64(), "float32": pa.float32(), "float64": pa.float64(),
              "date32": pa.date32(), STRING: pa.string()}[target]
    if pa.types.is_temporal(t) and not pa.types.is_date(t):
        return array.view(stored) if array.type.bit_width == stored.bit_width else array.cast(stored)
    return array.cast(stored)


def _decimals_from_scaled(values, t, pa):
    """decimal128/256 values from their int64 unscaled values."""
    np = _numpy()
    ints = _ints(values)
    words = t.byte_width // 8
    laid = np.empty((len(ints), words), dtype="<i8")
    laid[:, 0] = ints
    laid[:, 1:] = (ints >> 63)[:, None]
    validity = values.buffers()[0] if values.null_count else None
    if validity is not None and values.offset:
        validity = pa.array(values.is_valid()).buffers()[1]
    return pa.Array.from_buffers(t, len(values), [validity, pa.py_buffer(laid.tobytes())])


def _categories(extras, t, pa):
    categories = extras.get("categories")
    return pa.array(categories, type=t.value_type) if categories is not None else None


def _dictionary(strings, t, extras, pa):
    import pyarrow.compute as pc
    dictionary = _categories(extras, t, pa)
    if dictionary is None:
        encoded = pc.dictionary_encode(strings.cast(t.value_type))
        return encoded.cast(t)
    indices = pc.index_in(strings.cast(t.value_type), value_set=dictionary).cast(t.index_type)
    return pa.DictionaryArray.from_arrays(indices, dictionary, ordered=t.ordered)


def from_stored(array, logical: Logical):
    """A clear column's stored Arrow array as its logical type."""
    pa = _pyarrow()
    t = arrow_type(logical.name)
    if pa.types.is_decimal(t):
        if logical.stored == "int64":
            return _decimals_from_scaled(array, t, pa)
        return array.cast(t)
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return pa.array([None if v is None else bytes.fromhex(v) for v in array.to_pylist()], type=t)
    if pa.types.is_dictionary(t):
        return _dictionary(array, t, logical.extras, pa)
    if pa.types.is_temporal(t) and not pa.types.is_date(t) and t.bit_width == array.type.bit_width:
        return array.view(t)
    return array.cast(t)


# --- canonical text of encrypted columns ---------------------------------

def _fraction_digits(unit: str) -> int:
    return len(str(TICKS_PER_SECOND[unit])) - 1


def _time_text(ticks: int, unit: str) -> str:
    per_second = TICKS_PER_SECOND[unit]
    seconds, fraction = divmod(ticks, per_second)
    text = f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
    return text + (f".{fraction:0{_fraction_digits(unit)}d}" if per_second > 1 else "")


def _texts_of(array, t, pa):
    """The canonical texts of a column's non-null values, in order."""
    np = _numpy()
    if pa.types.is_string_view(t):
        array = array.cast(pa.string())  # filtering takes no views
    valid = array.drop_null()
    if pa.types.is_timestamp(t):
        stamps = valid.view(pa.int64()).to_numpy().astype(f"datetime64[{t.unit}]")
        texts = np.datetime_as_string(stamps, unit=t.unit).tolist()
        return [s + "Z" for s in texts] if t.tz is not None else texts
    if pa.types.is_date(t):
        return [d.isoformat() for d in valid.cast(pa.date32()).to_pylist()]
    if pa.types.is_time(t):
        return [_time_text(v, t.unit) for v in valid.cast(pa.int64() if t.bit_width == 64 else pa.int32())
                .to_pylist()]
    if pa.types.is_duration(t):
        return [str(v) for v in valid.view(pa.int64()).to_pylist()]
    if pa.types.is_boolean(t):
        return [TRUE_TEXT if v else FALSE_TEXT for v in valid.to_pylist()]
    if pa.types.is_floating(t):
        width = {16: np.float16, 32: np.float32, 64: np.float64}[t.bit_width]
        return [_float_text(width(v)) for v in valid.to_numpy(zero_copy_only=False)]
    if pa.types.is_decimal(t):
        return [format(d, "f") for d in valid.to_pylist()]
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return [b.hex() for b in valid.to_pylist()]
    if pa.types.is_dictionary(t):
        return valid.cast(t.value_type).to_pylist()
    return [str(v) for v in valid.to_pylist()]


def _float_text(value) -> str:
    """The shortest text that reads back as the same value of its width."""
    return repr(float(value)) if value.dtype.itemsize == 8 else str(value)


def to_text(name: str, array):
    """An encrypted column's Arrow array as the canonical texts of its values
    (a list of str, None where null)."""
    pa = _pyarrow()
    stored_type(name, array.type)  # refuses a type that cannot be stored
    texts = iter(_texts_of(array, array.type, pa))
    valid = array.is_valid().to_pylist()
    return [next(texts) if v else None for v in valid]


def _parse_time(text: str, unit: str) -> int:
    clock, _, fraction = text.partition(".")
    hours, minutes, seconds = (int(p) for p in clock.split(":"))
    return ((hours * 60 + minutes) * 60 + seconds) * TICKS_PER_SECOND[unit] + (int(fraction) if fraction else 0)


def from_text(array, logical: Logical):
    """An encrypted column's texts (an Arrow string array) as its logical
    type."""
    pa = _pyarrow()
    np = _numpy()
    t = arrow_type(logical.name)
    texts = array.to_pylist()
    valid = [v for v in texts if v is not None]
    mask = np.array([v is None for v in texts], dtype=bool)
    if pa.types.is_timestamp(t):
        stamps = np.array([v.rstrip("Z") for v in valid], dtype=f"datetime64[{t.unit}]").astype(np.int64)
        return _spread(pa, stamps, mask, pa.int64()).view(t)
    if pa.types.is_time(t):
        ticks = pa.int64() if t.bit_width == 64 else pa.int32()
        return _spread(pa, [_parse_time(v, t.unit) for v in valid], mask, ticks).view(t)
    if pa.types.is_date(t):
        return _spread(pa, [datetime.date.fromisoformat(v) for v in valid], mask, pa.date32()).cast(t)
    if pa.types.is_duration(t):
        return _spread(pa, [int(v) for v in valid], mask, pa.int64()).view(t)
    if pa.types.is_boolean(t):
        return _spread(pa, [v == TRUE_TEXT for v in valid], mask, t)
    if pa.types.is_integer(t):
        return _spread(pa, [int(v) for v in valid], mask, t)
    if pa.types.is_floating(t):
        return _spread(pa, np.array(valid, dtype=np.float64), mask, pa.float64()).cast(t)
    if pa.types.is_decimal(t):
        return _spread(pa, [decimal.Decimal(v) for v in valid], mask, t)
    return from_stored(array, logical._replace(stored=STRING))


def _spread(pa, values, mask, t):
    """An Arrow array of `values` with nulls where `mask` is True."""
    if not mask.any():
        return pa.array(values, type=t)
    np = _numpy()
    everything = [None] * len(mask)
    for position, value in zip(np.flatnonzero(~mask).tolist(), list(values)):
        everything[position] = value
    return pa.array(everything, type=t)


# --- filter values --------------------------------------------------------

class Impossible(Exception):
    """A filter value that no value of the column can equal (a tick between
    two of the unit's, a decimal with more digits than the scale)."""

    def __init__(self, exact: Fraction):
        super().__init__(str(exact))
        self.exact = exact


def _scaled(count, from_unit: str, to_unit: str) -> Fraction:
    """`count` ticks of `from_unit` in ticks of `to_unit`, exactly."""
    return Fraction(count) * TICKS_PER_SECOND[to_unit] / TICKS_PER_SECOND[from_unit]


def _numpy_ticks(value, np):
    """A datetime64 or timedelta64 as (count, unit) in a unit of seconds."""
    unit = np.datetime_data(value.dtype)[0]
    if unit not in TICKS_PER_SECOND:
        kind = "datetime64" if isinstance(value, np.datetime64) else "timedelta64"
        value, unit = value.astype(f"{kind}[ns]"), "ns"
    return int(value.astype(np.int64)), unit


def _ticks_of_datetime(value, unit: str):
    """A datetime, pd.Timestamp or np.datetime64 as (ticks of `unit` since
    the epoch, exactly; whether it has a zone)."""
    pd = _optional_pandas()
    np = _numpy()
    if pd is not None and isinstance(value, pd.Timestamp):
        return _scaled(value.as_unit("ns").value, "ns", unit), value.tz is not None
    if isinstance(value, np.datetime64):
        count, its_unit = _numpy_ticks(value, np)
        return _scaled(count, its_unit, unit), False
    aware = value.tzinfo is not None
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc if aware else None)
    return _scaled(_micros(value - epoch), "us", unit), aware


def _micros(delta: datetime.timedelta) -> int:
    return (delta.days * 86_400 + delta.seconds) * 10**6 + delta.microseconds


def _optional_pandas():
    import sys
    return sys.modules.get("pandas")


def _timedelta_ticks(value, unit: str) -> Fraction:
    np = _numpy()
    pd = _optional_pandas()
    if pd is not None and isinstance(value, pd.Timedelta):
        return _scaled(value.as_unit("ns").value, "ns", unit)
    if isinstance(value, np.timedelta64):
        count, its_unit = _numpy_ticks(value, np)
        return _scaled(count, its_unit, unit)
    return _scaled(_micros(value), "us", unit)


def _wrong(where, name, logical, wanted, value):
    return ValueError(f"{where}: {name!r} is a {logical.name} column; the value must be {wanted}, "
                      f"not {type(value).__name__}")


def _exact_value(where, name, logical, t, value):
    """A filter value as the exact number (a Fraction) or str the column's
    stored values are compared with."""
    pa = _pyarrow()
    np = _numpy()
    pd = _optional_pandas()
    if pa.types.is_timestamp(t):
        datetimes = (datetime.datetime, np.datetime64) + ((pd.Timestamp,) if pd is not None else ())
        if not isinstance(value, datetimes):
            raise _wrong(where, name, logical, "a datetime, pd.Timestamp or np.datetime64", value)
        ticks, aware = _ticks_of_datetime(value, t.unit)
        if aware != (t.tz is not None):
            wanted = "a datetime with a tzinfo" if t.tz is not None else "a datetime without tzinfo"
            raise ValueError(f"{where}: {name!r} is a {logical.name} column; compare it with {wanted}")
        return ticks
    if pa.types.is_duration(t):
        if not isinstance(value, (datetime.timedelta, np.timedelta64)):
            raise _wrong(where, name, logical, "a datetime.timedelta, pd.Timedelta or np.timedelta64", value)
        return _timedelta_ticks(value, t.unit)
    if pa.types.is_time(t):
        if not isinstance(value, datetime.time) or value.tzinfo is not None:
            raise _wrong(where, name, logical, "a datetime.time without tzinfo", value)
        micros = ((value.hour * 60 + value.minute) * 60 + value.second) * 10**6 + value.microsecond
        return _scaled(micros, "us", t.unit)
    if pa.types.is_date(t):
        if not isinstance(value, datetime.date) or isinstance(value, datetime.datetime):
            raise _wrong(where, name, logical, "a datetime.date", value)
        return Fraction((value - datetime.date(1970, 1, 1)).days)
    if pa.types.is_boolean(t):
        if not isinstance(value, (bool, np.bool_)):
            raise _wrong(where, name, logical, "a bool", value)
        return Fraction(int(bool(value)))
    if pa.types.is_decimal(t):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (decimal.Decimal, int, np.integer)):
            raise _wrong(where, name, logical, "a decimal.Decimal or an int", value)
        if isinstance(value, decimal.Decimal) and not value.is_finite():
            raise ValueError(f"{where}: {value} is no value of the decimal column {name!r}")
        return Fraction(decimal.Decimal(int(value)) if not isinstance(value, decimal.Decimal) else value) \
            * 10**t.scale
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        if not isinstance(value, (bytes, bytearray)):
            raise _wrong(where, name, logical, "bytes", value)
        return bytes(value).hex()
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t) or \
            pa.types.is_dictionary(t):
        if not isinstance(value, str):
            raise _wrong(where, name, logical, "a str", value)
        return value
    if pa.types.is_integer(t):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            raise _wrong(where, name, logical, "an int", value)
        return Fraction(int(value))
    if pa.types.is_floating(t):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise _wrong(where, name, logical, "an int or a float", value)
        return float(value)
    raise _wrong(where, name, logical, "a value of its type", value)


def _stored_number(exact):
    """An exact value as the int the stored column holds; Impossible when it
    lies between two stored values."""
    if isinstance(exact, Fraction):
        if exact.denominator != 1:
            raise Impossible(exact)
        return int(exact)
    return exact


def _text_value(logical, t, exact):
    """A filter value's canonical text, as an encrypted column holds it."""
    pa = _pyarrow()
    if isinstance(exact, str):
        return exact
    if isinstance(exact, float):
        np = _numpy()
        width = {16: np.float16, 32: np.float32, 64: np.float64}[t.bit_width]
        if float(width(exact)) != exact and exact == exact:
            raise Impossible(Fraction(exact))
        return _float_text(width(exact))
    number = _stored_number(exact)
    if pa.types.is_decimal(t):
        return format(decimal.Decimal(number).scaleb(-t.scale), "f")
    array = pa.array([number], type=pa.int64())
    typed = from_stored(array.cast(pa.int32()) if pa.types.is_date(t) else array,
                        logical._replace(stored="int64", encrypted=False))
    return _texts_of(typed, t, pa)[0]


def filter_value(where: str, name: str, logical: Logical, value):
    """A filter value as the column's stored values are compared with it: an
    int, a float or a str (the canonical text for an encrypted column, the
    stored form for a clear one); Impossible for a value no stored value
    equals (it carries the exact value, for ordered comparisons)."""
    if value is None:
        raise ValueError(f"{where}: None is no value to compare {name!r} with; "
                         f"test for missing values with ({name!r}, 'is_null') or ({name!r}, 'is_not_null')")
    t = arrow_type(logical.name)
    exact = _exact_value(where, name, logical, t, value)
    if logical.encrypted:
        return _text_value(logical, t, exact)
    if logical.stored == STRING and isinstance(exact, Fraction):  # decimals of more than 18 digits
        return _text_value(logical, t, exact)
    return _stored_number(exact)


def ordered_stored(logical: Logical) -> bool:
    """Whether '<', '>' and the like can compare the stored values (not on
    text standing for numbers)."""
    pa = _pyarrow()
    t = arrow_type(logical.name)
    return not (logical.stored == STRING and pa.types.is_decimal(t))


# --- the writer's columns --------------------------------------------------

# The Arrow name of each stored type, for an encrypted column of one.
ARROW_NAMES = {stored: arrow for arrow, stored in PLAIN.items()}
# Names the compiled Writer has always taken for a string column.
_LEGACY_STRING_NAMES = ("STRING", "")


def _requested_type(given):
    """A column_types entry as a pyarrow type, or None when the compiled
    Writer is left to take (a stored type's name) or refuse it."""
    if isinstance(given, str):
        if given in ARROW_NAMES or given in _LEGACY_STRING_NAMES:
            return None
        if given in PLAIN:
            return None if PLAIN[given] == given else _pyarrow_or_none(given)
        return _pyarrow_or_none(given)
    pa = _pyarrow_module()
    if pa is not None and isinstance(given, pa.DataType):
        return given
    return None


def _pyarrow_module():
    import sys
    return sys.modules.get("pyarrow")


def _pyarrow_or_none(name):
    try:
        return arrow_type(name)
    except (ImportError, ValueError):
        return None  # the compiled Writer names the unknown type


def plan(names, types, encrypted, extras=None) -> tuple[list, dict]:
    """The compiled Writer's column types for `types` (stored type names,
    Arrow names or pyarrow types) and the Logical of each column that has
    one, by name. `encrypted`: the names of the encrypted columns;
    `extras`: per column name, further keys of its metadata entry."""
    extras = extras or {}
    stored, logical = [], {}
    for name, given in zip(names, types):
        t = _requested_type(given)
        if isinstance(given, str) and given in PLAIN:
            given = PLAIN[given]  # an Arrow name of a stored type
        if t is None and isinstance(given, str) and given in ARROW_NAMES and \
                (name in extras or (name in encrypted and given != STRING)):
            t = arrow_type(ARROW_NAMES[given])
        if t is None:
            stored.append(given)
            continue
        column_type = STRING if name in encrypted else stored_type(name, t)
        stored.append(column_type)
        if entry(name, t, name in encrypted, extras.get(name)) is not None:
            column = Logical(str(t), column_type, name in encrypted)
            logical[name] = with_extras(column, extras.get(name, {}))
    return stored, logical


def with_extras(logical: Logical, extras: dict) -> Logical:
    merged = {**logical.extras, **extras}
    return logical._replace(extra=json.dumps(merged, sort_keys=True))


def entries(logical: dict) -> dict:
    """The metadata block's `columns` entries of the Logical of each column."""
    return {name: {"type": lg.name, **lg.extras} for name, lg in logical.items()}


def stored_values(name: str, logical: Logical, values):
    """One batch's values of a logical column (a pyarrow Array or anything
    pa.array takes for its type) as the compiled Writer takes them."""
    pa = _pyarrow()
    t = arrow_type(logical.name)
    if isinstance(values, pa.ChunkedArray):
        values = values.combine_chunks()
    try:
        array = values if isinstance(values, pa.Array) else pa.array(values, type=t)
        if array.type != t:
            array = array.cast(t)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError, TypeError, ValueError) as e:
        raise TypeError(f"column {name!r}: the values must be {logical.name} ({e})") from None
    if logical.encrypted:
        return to_text(name, array)
    stored = to_stored(name, array)
    return (stored.cast(pa.int32()) if stored.type == pa.date32() else stored).to_pylist()


# --- the metadata block ----------------------------------------------------

def with_entries(recorded, logical: dict):
    """`recorded` (a FileMetadata, or None for none) with the `columns`
    entries of the logical columns merged in."""
    from ._file_metadata import FileMetadata
    if not logical:
        return recorded
    merged = FileMetadata() if recorded is None else copy.copy(recorded)
    merged.columns = dict(merged.columns)
    for name, column_entry in entries(logical).items():
        merged.columns[name] = {**merged.columns.get(name, {}), **column_entry}
    return merged


# Keys of a metadata entry that make a column of a stored type logical.
_EXTRA_KEYS = ("pandas", "categories")


def column_entries(reader) -> dict:
    """The `columns` entries of the file's metadata block that name a type,
    by column name ({} for a file without any)."""
    from ._file_metadata import of_reader
    columns = of_reader(reader).columns
    return {name: e for name, e in columns.items() if isinstance(e.get("type"), str)}


def _is_logical(column: dict, column_entry: dict) -> bool:
    """Whether an entry gives a column a logical type: not when it only
    names the stored type of a clear column."""
    stored = PLAIN.get(column_entry["type"])
    return column["encrypted"] or stored != column["type"] or any(k in column_entry for k in _EXTRA_KEYS)


def with_logical(schema: list, column_entries_by_name: dict) -> list:
    """Reader.schema()'s columns with the metadata entry of each logical
    column under "logical"."""
    out = []
    for c in schema:
        column_entry = column_entries_by_name.get(c["name"])
        out.append(dict(c, logical=column_entry) if column_entry is not None and _is_logical(c, column_entry) else c)
    return out


def python_values(values: list, logical: Logical) -> list:
    """A logical column's values from the compiled query() (its stored
    values) as natural Python objects (datetime, Decimal, bool, bytes,
    time, timedelta, ...)."""
    pa = _pyarrow()
    stored = {"int32": pa.int32(), "int64": pa.int64(), "float32": pa.float32(), "float64": pa.float64(),
              "date32": pa.date32(), STRING: pa.string()}[logical.stored]
    array = pa.array(values, type=stored)
    typed = (from_text if logical.encrypted else from_stored)(array, logical)
    if typed.type == pa.date32():
        typed = typed.cast(pa.int32())  # query() gives date32 as day numbers
    return typed.to_pylist()


def value_text(value, logical: Logical) -> str:
    """One value of a logical column (as query() returns it) as its
    canonical text, for the command line's tables and CSV."""
    pa = _pyarrow()
    t = arrow_type(logical.name)
    return _texts_of(pa.array([value], type=t), t, pa)[0]


def parse_text(text: str, logical: Logical):
    """A value of a logical column given as text (its canonical form; a
    decimal with any number of digits, a zoned timestamp with or without
    its Z) as the Python value filters take; ValueError if it is none."""
    pa = _pyarrow()
    t = arrow_type(logical.name)
    if pa.types.is_decimal(t):
        return decimal.Decimal(text)
    if pa.types.is_timestamp(t) and t.tz is not None and not text.endswith("Z"):
        text += "Z"
    try:
        value = from_text(pa.array([text]), logical._replace(stored=STRING, encrypted=True)).to_pylist()[0]
    except (pa.ArrowInvalid, ArithmeticError) as e:
        raise ValueError(str(e)) from None
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return value
    if pa.types.is_boolean(t) and text not in (TRUE_TEXT, FALSE_TEXT):
        raise ValueError(text)
    return value


def is_number(logical: Logical) -> bool:
    pa = _pyarrow()
    t = arrow_type(logical.name)
    return pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t)
