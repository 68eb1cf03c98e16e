"""The column types, in one place: the core's table of them (names, codes,
widths, integer ranges, from the compiled module) and what only the Python
side needs of each (the numpy, Arrow and pandas types it becomes, the item
format of its buffer, the numpy and Arrow types written as it)."""

from __future__ import annotations

import datetime
from typing import NamedTuple

from . import _logical
from . import yalm as _ext


class ColumnType(NamedTuple):
    name: str
    code: int
    # Bytes of one stored value; 0 for a variable-length type (string).
    width: int
    # (lowest, highest) of a type whose values are integers, else None.
    range: tuple[int, int] | None


TYPES = {row[0]: ColumnType(*row) for row in _ext._COLUMN_TYPES}

STRING = "string"
DATE32 = "date32"
# Day 0 of date32.
EPOCH = datetime.date(1970, 1, 1)

# The fixed-width types (every one but string), in the table's order.
FIXED_WIDTH = tuple(name for name, t in TYPES.items() if t.width)
# The types whose values are numbers: integers, then floats.
INTEGERS = tuple(name for name, t in TYPES.items() if t.range is not None and name != DATE32)
FLOATS = tuple(name for name, t in TYPES.items() if t.width and t.range is None)
NUMBERS = INTEGERS + FLOATS
# Every type, strings last.
NAMES = FIXED_WIDTH + (STRING,)
INT32_RANGE = TYPES["int32"].range
INT64_RANGE = TYPES["int64"].range
DATE32_RANGE = TYPES[DATE32].range


def _numpy_name(name: str) -> str:
    t = TYPES[name]
    return f"{'float' if name in FLOATS else 'int'}{8 * t.width}"


# numpy dtype of each fixed-width type's buffer as the reader hands it over
# (native byte order), and its item format for the array module.
BUFFER_DTYPES = {name: _numpy_name(name) for name in FIXED_WIDTH}
ITEM_FORMATS = {name: {"int32": "i", "int64": "q", "float32": "f", "float64": "d"}[dtype]
                for name, dtype in BUFFER_DTYPES.items()}
# pandas' nullable dtype of each number type.
NULLABLE_DTYPES = {name: name.capitalize() for name in NUMBERS}

def value_type(column: dict):
    """The type of the values a query returns for a column of
    Reader.schema(): the column's _logical.Logical when it has a logical
    type, else its type name (an encrypted column's values are strings)."""
    logical = _logical.of_column(column)
    if logical is not None:
        return logical
    return STRING if column["encrypted"] else column["type"]


def value_types(schema: list[dict]) -> dict:
    """value_type() of each column of Reader.schema(), by name."""
    return {c["name"]: value_type(c) for c in schema}


def schema_signature(schema: list[dict]) -> list[tuple]:
    """What files read as one must share: each column's name and type and
    whether it is encrypted, in order."""
    return [(c["name"], c["type"], c["encrypted"], c.get("logical", {}).get("type")) for c in schema]


def arrow_type(pa, type_name):
    """The Arrow type of a column type."""
    return {
        "int32": pa.int32(),
        "int64": pa.int64(),
        "float32": pa.float32(),
        "float64": pa.float64(),
        DATE32: pa.date32(),
        STRING: pa.string(),
    }[type_name]


def is_number(type_name) -> bool:
    """Whether a value type (value_type()) holds numbers, shown right-aligned."""
    if isinstance(type_name, _logical.Logical):
        return _logical.is_number(type_name)
    return type_name in NUMBERS
