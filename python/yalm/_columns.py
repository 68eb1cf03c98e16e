"""The one rule for naming columns and filters of a file, shared by the
data-frame functions, the Dask reader and the command line.

`schema` is Reader.schema(): a list of column dicts with "name", "type" and
"encrypted".
"""

from __future__ import annotations

import operator
from collections.abc import Mapping

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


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


def check_where(schema: list[dict], where) -> dict:
    """`where` as a dict for Reader.query, every entry checked.

    Unlike query(), which passes over an entry it cannot filter on, every
    entry must name an int32 column that is not encrypted and give an int
    (or another integer, such as a numpy one, but not a bool): a filter that
    is silently dropped would return rows the caller excluded.
    """
    if where is None:
        return {}
    if not isinstance(where, Mapping):
        raise TypeError(f"where must be a dict of column name -> int, not {type(where).__name__}")
    types = {c["name"]: c["type"] for c in schema}
    encrypted = {c["name"] for c in schema if c["encrypted"]}
    checked = {}
    for name, value in where.items():
        if name not in types:
            raise KeyError(f"where names no column of the file: {name!r}")
        if name in encrypted or types[name] != "int32":
            kind = "an encrypted" if name in encrypted else f"a {types[name]}".replace("a int", "an int")
            raise ValueError(f"where: {name!r} is {kind} column; only int32 columns that are not encrypted can be filtered")
        try:
            number = None if isinstance(value, bool) else operator.index(value)
        except TypeError:
            number = None
        if number is None:
            raise ValueError(f"where: the value for {name!r} must be an int32, not {type(value).__name__}")
        if not _INT32_MIN <= number <= _INT32_MAX:
            raise ValueError(f"where: the value for {name!r} must be an int32, not {number}")
        checked[name] = number
    return checked
