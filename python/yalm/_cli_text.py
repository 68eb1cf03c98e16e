"""What the command line reads and prints: text made safe for a terminal,
tables, CSV lines, JSON, and dates of any year."""

from __future__ import annotations

import datetime
import math
import re

from . import _logical
from ._types import EPOCH as _EPOCH

# The proleptic Gregorian calendar repeats every 400 years (146097 days); its
# eras are counted from 0000-03-01, day -719468 from 1970-01-01, so that a
# leap day ends each year.
_DAYS_PER_ERA = 146097
_ERA_START_DAY = -719468


class UserError(Exception):
    """An error in what the user asked for, reported without a traceback."""


# What a terminal may act on: the C0 controls, DEL, the C1 controls, and the
# Unicode line and paragraph separators.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match) -> str:
    c = match.group()
    return _NAMED_ESCAPES.get(c) or (f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}")


def _printable(text: str) -> str:
    """`text` for the terminal: names and values come from the file, so every
    character a terminal may act on is shown as an escape (\\n, \\x1b,
    \\u2028) and can neither start an escape sequence nor begin a line."""
    return _CONTROL.sub(_escape, text)


def _json_text(text: str) -> str:
    """JSON text with the characters that JSON leaves as they are (DEL, C1,
    U+2028, U+2029) escaped as well; they only occur inside strings, where
    an escape means the same character."""
    return _CONTROL.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


class _CsvLines:
    """Where csv.writer writes rows terminated "\\r\\n", which makes it
    quote a field holding a carriage return (with "\\n" alone it would not,
    and readers would take it for a line end); each row reaches `out`
    terminated "\\n"."""

    def __init__(self, out):
        self._out = out

    def write(self, row: str):
        return self._out.write(row[:-2] + "\n")


def _split_names(text: str) -> list[str]:
    names = [n.strip() for n in text.split(",")]
    if not all(names):
        raise UserError(f"empty column name in {text!r}")
    return names


def _json_safe(value):
    """NaN and infinities as null, which JSON can carry."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_json_safe(v) for v in value]
    return value


def _table(rows: list[list[str]], right: set[int] = frozenset(), indent: str = "") -> list[str]:
    rows = [[_printable(cell) for cell in row] for row in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))] if rows else []
    lines = []
    for row in rows:
        cells = [cell.rjust(w) if i in right else cell.ljust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append((indent + "  ".join(cells)).rstrip())
    return lines


def _date_text(day):
    """A date32 day number as an ISO 8601 date. Years outside 1 to 9999,
    which datetime.date cannot hold, take the expanded form with a sign
    (+10000-01-01, -0001-12-31), so that every date prints as a date."""
    if day is None:
        return ""
    try:
        return (_EPOCH + datetime.timedelta(days=day)).isoformat()
    except OverflowError:
        pass
    # Days since 1970-01-01 to a proleptic Gregorian date, in eras of 400
    # years starting on 0000-03-01.
    era, day_of_era = divmod(day - _ERA_START_DAY, _DAYS_PER_ERA)
    year_of_era = (day_of_era - day_of_era // 1460 + day_of_era // 36524 - day_of_era // 146096) // 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    month_from_march = (5 * day_of_year + 2) // 153
    day_of_month = day_of_year - (153 * month_from_march + 2) // 5 + 1
    month = month_from_march + 3 if month_from_march < 10 else month_from_march - 9
    year = era * 400 + year_of_era + (month <= 2)
    return f"{year:+05d}-{month:02d}-{day_of_month:02d}"


# A date as the README gives it, YYYY-MM-DD, or with a sign and four or more
# digits of year (+10000-01-01, -0001-12-31), the form query prints for
# years outside 1 to 9999.
_DATE = re.compile(r"(?:(?P<sign>[+-])(?P<long_year>[0-9]{4,})|(?P<year>[0-9]{4}))-(?P<month>[0-9]{2})-(?P<day>[0-9]{2})")


def _is_leap(year: int) -> bool:
    return year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)


def _day_number(year: int, month: int, day: int) -> int:
    """Days since 1970-01-01 of a proleptic Gregorian date of any year: the
    inverse of _date_text, in the same eras of 400 years from 0000-03-01."""
    year -= month <= 2
    era, year_of_era = divmod(year, 400)
    day_of_year = (153 * ((month + 9) % 12) + 2) // 5 + day - 1
    day_of_era = year_of_era * 365 + year_of_era // 4 - year_of_era // 100 + day_of_year
    return era * _DAYS_PER_ERA + day_of_era + _ERA_START_DAY


def _date_value(text: str) -> int | None:
    """The day number of a date written as _DATE takes it; None for
    anything else (no such day included)."""
    match = _DATE.fullmatch(text)
    if not match:
        return None
    year = int(match["year"]) if match["year"] else int(match["sign"] + match["long_year"])
    month, day = int(match["month"]), int(match["day"])
    if not 1 <= month <= 12:
        return None
    days_in_month = (31, 29 if _is_leap(year) else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)[month - 1]
    if not 1 <= day <= days_in_month:
        return None
    return _day_number(year, month, day)


def _cell(value, type_name):
    """A value as the text of a table or CSV cell (a value of a logical
    type as its canonical text)."""
    if value is None:
        return ""
    if isinstance(type_name, _logical.Logical):
        return _logical.value_text(value, type_name)
    if type_name == "date32":
        return _date_text(value)
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _json_value(value, type_name):
    if isinstance(type_name, _logical.Logical) and value is not None and not (
            isinstance(value, (bool, float, str)) or (isinstance(value, int) and _logical.is_number(type_name))):
        return _logical.value_text(value, type_name)
    if type_name == "date32" and value is not None:
        return _date_text(value)
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value
