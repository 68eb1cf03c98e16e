"""The one rule for naming columns and filters of a file, shared by the
data-frame functions, the Dask reader and the command line.

`schema` is Reader.schema(): a list of column dicts with "name", "type" and
"encrypted".
"""

from __future__ import annotations

import datetime
import math
import numbers
import operator
from collections.abc import Mapping

from . import _logical, _types


class UnknownColumnError(KeyError):
    """A name that is no column of the file (kept as `name`)."""

    def __init__(self, message: str, name: str):
        super().__init__(message)
        self.name = name


def check_columns(schema: list[dict], columns) -> list[str]:
    """The names of the columns to return, in order: every column in file
    order for None, else `columns` checked. A single string, a name that is
    no column (KeyError) and a name given twice (ValueError) are refused."""
    names = [c["name"] for c in schema]
    if columns is None:
        return names
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns must be a list of column names, not a single string")
    try:
        columns = list(columns)
    except TypeError:
        raise TypeError("columns must be a list of column names") from None
    known = set(names)
    seen = set()
    for name in columns:
        if not isinstance(name, str):
            raise TypeError("column names must be str")
        if name not in known:
            raise UnknownColumnError(f"no column named {name!r} in the file", name)
        if name in seen:
            raise ValueError(f"column {name!r} is named twice")
        seen.add(name)
    return columns


# Filter ops as they may be spelled, and the name the reader knows them by.
_OPS = {"==": "==", "=": "==", "!=": "!=", "<": "<", "<=": "<=", ">": ">", ">=": ">=",
        "in": "in", "not in": "not in"}
_NULL_OPS = ("is_null", "is_not_null")
# The ops an encrypted column can be filtered with: its values are
# decrypted and compared for equality.
_ENCRYPTED_OPS = ("==", "in")


def _in_range(number, bounds: tuple[int, int]) -> bool:
    return bounds[0] <= number <= bounds[1]


def _an(type_name: str) -> str:
    return ("an " if type_name[0] in "aeiou" else "a ") + type_name


def _filter_value(where: str, name: str, type_name: str, value, ints_only: bool):
    """`value` as the reader compares it with a `type_name` column: an int
    (a day number for date32), a float or a str; ValueError for a value of
    another type. `ints_only`: an integer column takes integers only."""
    if value is None:
        raise ValueError(f"{where}: None is no value to compare {name!r} with; "
                         f"test for missing values with ({name!r}, 'is_null') or ({name!r}, 'is_not_null')")
    if type_name == "string":
        if isinstance(value, str):
            return value
    elif type_name == "date32" and isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return (value - _types.EPOCH).days
    elif not isinstance(value, (bool, str, bytes)) and type_name in _types.FIXED_WIDTH:
        number = None
        try:
            number = operator.index(value)
        except TypeError:
            if isinstance(value, numbers.Real) and not ints_only:
                number = float(value)
        if number is not None and not (ints_only and isinstance(number, float)):
            if isinstance(number, int) and not _in_range(number, _types.INT64_RANGE):
                # Beyond every int64: compared exactly as a float when one
                # holds it.
                if math.isfinite(float(number)) and int(float(number)) == number:
                    return float(number)
                raise ValueError(f"{where}: the value for {name!r} is outside what can be compared ({number})")
            return number
    wanted = {"string": "a str", "date32": "a datetime.date or a day number (int)"}.get(
        type_name, "an int" if ints_only else "an int or a float")
    raise ValueError(f"{where}: {name!r} is {_an(type_name)} column; the value must be {wanted}, "
                     f"not {type(value).__name__}")


def _term(schema_by_name, term, where="filters"):
    if not isinstance(term, tuple) or len(term) not in (2, 3):
        raise ValueError(f"{where}: each term must be a tuple (column, op, value), or (column, 'is_null') / "
                         f"(column, 'is_not_null'); got {type(term).__name__}")
    name, op = term[0], term[1]
    if not isinstance(name, str) or name not in schema_by_name:
        raise UnknownColumnError(f"{where} names no column of the file: {name!r}", name)
    position, column = schema_by_name[name]
    if not isinstance(op, str) or (op not in _OPS and op not in _NULL_OPS):
        # The op is not shown: a value put in its place may be a secret.
        raise ValueError(f"{where}: unknown operator for {name!r}; use one of "
                         + ", ".join(repr(o) for o in (*_OPS, *_NULL_OPS)))
    if column["encrypted"] and _OPS.get(op) not in _ENCRYPTED_OPS:
        raise ValueError(f"{where}: {name!r} is an encrypted column; only '==' and 'in' can filter on it "
                         f"(they decrypt it for every row the other terms keep), not {op!r}")
    if op in _NULL_OPS:
        if len(term) != 2:
            raise ValueError(f"{where}: ({name!r}, {op!r}) takes no value")
        return (position, op, [])
    if len(term) != 3:
        raise ValueError(f"{where}: ({name!r}, {op!r}) needs a value")
    # An encrypted column holds text, whatever type its schema names.
    value, type_name = term[2], _types.value_type(column)
    if isinstance(type_name, _logical.Logical):
        return (position, *_logical_term(where, name, type_name, _OPS[op], value))
    if op in ("in", "not in"):
        if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
            raise ValueError(f"{where}: {op!r} on {name!r} needs a list of values")
        values = [_filter_value(where, name, type_name, v, False) for v in value]
    else:
        values = [_filter_value(where, name, type_name, value, False)]
    return (position, _OPS[op], values)


def _logical_term(where, name, logical, op, value) -> tuple[str, list]:
    """(op, values) of a term on a column of a logical type, each value as
    the stored values are compared with it. A value between two stored
    values (a tick between two of the unit's, a decimal finer than the
    scale) equals none: '<' and '<=' keep the values below it, '>' and '>='
    those above, '==' and 'in' nothing, '!=' and 'not in' every value."""
    if op in ("in", "not in"):
        if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
            raise ValueError(f"{where}: {op!r} on {name!r} needs a list of values")
        values = []
        for v in value:
            try:
                values.append(_logical.filter_value(where, name, logical, v))
            except _logical.Impossible:
                pass
        return (op, values) if values or op == "in" else ("is_not_null", [])
    if op in ("<", "<=", ">", ">=") and not _logical.ordered_stored(logical):
        raise ValueError(f"{where}: {name!r} ({logical.name}) is stored as text; it can be filtered with "
                         "'==', '!=', 'in' and 'not in' only")
    try:
        return (op, [_logical.filter_value(where, name, logical, value)])
    except _logical.Impossible as e:
        if op in ("<", "<="):
            return ("<=", [math.floor(e.exact)])
        if op in (">", ">="):
            return (">=", [math.ceil(e.exact)])
        return ("in", []) if op == "==" else ("is_not_null", [])


def check_filters(schema: list[dict], filters) -> list | None:
    """`filters` in the form the reader takes: None for no filter, else a
    list of groups (ORed) of terms (ANDed), each (schema position, op,
    [values]). Accepted: a list of (column, op, value) tuples (ANDed) or a
    list of such lists (ORed); ops "==" (or "="), "!=", "<", "<=", ">",
    ">=", "in", "not in" (a list of values), and the null tests
    (column, "is_null") and (column, "is_not_null")."""
    if filters is None:
        return None
    if isinstance(filters, (str, bytes, tuple, Mapping)) or not hasattr(filters, "__iter__"):
        raise TypeError("filters must be a list of (column, op, value) tuples, or a list of such lists")
    filters = list(filters)
    if not filters:
        return None
    by_name = {c["name"]: (i, c) for i, c in enumerate(schema)}
    groups = filters if all(isinstance(g, list) for g in filters) else [filters]
    return [[_term(by_name, t) for t in group] for group in groups]


def check_where(schema: list[dict], where) -> dict:
    """`where` as a list of filter terms (see check_filters), every entry
    checked: each must name a column that is not encrypted and give a
    value of its type (an integer for an integer column, not a bool; an
    int32 column takes values in its range). A filter that is dropped would
    return rows, decrypted, that the caller excluded.
    """
    if where is None:
        return []
    if not isinstance(where, Mapping):
        raise TypeError(f"where must be a dict of column name -> value, not {type(where).__name__}")
    columns = {c["name"]: (i, c) for i, c in enumerate(schema)}
    checked = []
    for name, value in list(where.items()):
        if name not in columns:
            raise UnknownColumnError(f"where names no column of the file: {name!r} "
                                     f"(the columns are {', '.join(repr(n) for n in columns)})", name)
        position, column = columns[name]
        if column["encrypted"]:
            raise ValueError(f"where: {name!r} is an encrypted column; to decrypt it for every row and keep "
                             f"the equal ones, use filters=[({name!r}, '==', value)]")
        type_name = column["type"]
        logical = _types.value_type(column)
        if isinstance(logical, _logical.Logical):
            checked.append((position, *_logical_term("where", name, logical, "==", value)))
            continue
        number = _filter_value("where", name, type_name, value, type_name in _types.INTEGERS)
        if type_name == "int32" and not _in_range(number, _types.INT32_RANGE):
            raise ValueError(f"where: the value for {name!r} must be an int32, not {number}")
        checked.append((position, "==", [number]))
    return checked


def check_query(schema: list[dict], where, filters) -> list | None:
    """`where` and `filters` as one filter for the reader: the where
    equalities are ANDed to every group of `filters`."""
    equalities = check_where(schema, where)
    groups = check_filters(schema, filters)
    if groups is None:
        return [equalities] if equalities else None
    return [equalities + g for g in groups]


def split_encrypted(schema: list[dict], checked: list | None):
    """`checked` (from check_filters or check_query) as (clear groups,
    encrypted terms): per group, its terms on columns that are not encrypted
    (which the reader evaluates) and its terms on encrypted ones ("==" and
    "in": values decrypted and compared by the caller). None for no
    encrypted terms at all."""
    if checked is None:
        return None
    split = [([t for t in g if not schema[t[0]]["encrypted"]], [t for t in g if schema[t[0]]["encrypted"]])
             for g in checked]
    return split if any(encrypted for _, encrypted in split) else None


def candidate_filter(schema: list[dict], checked: list | None) -> list | None:
    """The filter the reader can evaluate on its own that keeps every row
    `checked` keeps: the terms on encrypted columns left out (None when a
    group is left with no terms: every row is a candidate)."""
    split = split_encrypted(schema, checked)
    if split is None:
        return checked
    if any(not clear for clear, _ in split):
        return None
    return [clear for clear, _ in split]
