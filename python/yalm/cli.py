"""The command line: ``yalm`` or ``python -m yalm``.

    yalm keygen [--sign] DIR
    yalm inspect FILE [--format text|json] [--row-groups]
    yalm verify FILE --verify-key PATH
    yalm query FILE [--secret-key PATH] [--where 'COL OP VALUE [and|or ...]' ...] [--columns A,B]
               [--format table|csv|json] [--verify-key PATH]
    yalm import CSV_OR_PARQUET OUT.yalm --public-key PATH [--key-id PATH_OR_HEX]
               [--encrypt COL[,COL...] ...] [--width N|auto|COL=N ...] [--row-group-size N] [--progress]
               [--no-durable] [--sign-key PATH] [--compression zstd[:LEVEL]]
    yalm rekey IN.yalm OUT.yalm --secret-key PATH --public-key PATH [--key-id PATH_OR_HEX] [--no-durable]
               [--sign-key PATH]
    yalm recover PATH [--force] [--no-durable] [--sign-key PATH]

Errors are printed to stderr as one line, with exit status 1 (2 for a wrong
command line); a traceback means a fault in yalm itself. Output that ends
early because its reader went away (yalm query ... | head) ends quietly with
status 0. import reports what it wrote (the columns encrypted and those left
clear) on stdout: it has no other output.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import json
import math
import os
import re
import sys

from . import _columns, _compression, _signing, frames, keys
from . import yalm as _ext
from ._optional import install_hint
from ._reader import Reader, check_key_id
from ._recover import recover

_EPOCH = datetime.date(1970, 1, 1)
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


# ---------------------------------------------------------------------------
# keygen
# ---------------------------------------------------------------------------


def cmd_keygen(args) -> None:
    files = keys.save_keypair(args.directory, sign=args.sign)
    key_id = keys.load_key_id(files.key_id)
    if files.kept:
        # A signing key pair added beside a key pair that was there.
        print(f"kept        {files.public_key}, {files.secret_key}, {files.key_id}  (key ID {key_id.hex()}; "
              "unchanged)")
    else:
        print(f"public key  {files.public_key}")
        print(f"secret key  {files.secret_key}  (mode 0600: keep it private)")
        print(f"key ID      {files.key_id}  ({key_id.hex()})")
    if args.sign:
        signer = _signing.verify_key_id(keys.load_verify_key(files.verify_key))
        print(f"verify key  {files.verify_key}  (signer key ID {signer.hex()})")
        print(f"signing key {files.signing_key}  (mode 0600: keep it private)")


# ---------------------------------------------------------------------------
# verify
# ---------------------------------------------------------------------------


def cmd_verify(args) -> None:
    verify_key = keys.load_verify_key(args.verify_key)
    with Reader(args.file, verify_key=verify_key) as reader:
        # Every block against its signed digest, not only the tail.
        reader._check_every_block()
        signer = reader.info()["signature"]["key_id"]
    print(f"{_printable(args.file)}: signature verified (ML-DSA-65, key ID {signer})")


# ---------------------------------------------------------------------------
# inspect
# ---------------------------------------------------------------------------


def _json_safe(value):
    """NaN and infinities as null, which JSON can carry."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_json_safe(v) for v in value]
    return value


def _stat_text(value, type_name) -> str:
    if type_name == "date32":
        return _date_text(value)
    return repr(value) if isinstance(value, float) else str(value)


def _table(rows: list[list[str]], right: set[int] = frozenset(), indent: str = "") -> list[str]:
    rows = [[_printable(cell) for cell in row] for row in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))] if rows else []
    lines = []
    for row in rows:
        cells = [cell.rjust(w) if i in right else cell.ljust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append((indent + "  ".join(cells)).rstrip())
    return lines


# Row groups that `inspect` lists one by one unless asked for every one: its
# text stays short for a file of many row groups (the totals cover them all).
_ROW_GROUPS_SHOWN = 10


def _bounds(values):
    """(lowest, highest) of statistics values, None left out; a NaN counts
    only where there is nothing else, as in the statistics themselves."""
    values = [v for v in values if v is not None]
    ordered = [v for v in values if not (isinstance(v, float) and math.isnan(v))]
    if not ordered:
        return (values[0], values[0]) if values else (None, None)
    return min(ordered), max(ordered)


def _group_totals(groups, types) -> list[list[str]]:
    """The rows of inspect's summary of all row groups: their row counts, the
    bounds of each column's statistics over them, and the pages of each
    encrypted column."""
    counts = [g["rows"] for g in groups]
    lows, highs, pages = {}, {}, {}
    for g in groups:
        for name, s in g["statistics"].items():
            lows.setdefault(name, []).append(s["min"])
            highs.setdefault(name, []).append(s["max"])
        for name, count in g["pqc_pages"].items():
            pages[name] = pages.get(name, 0) + count
    stats = []
    for name in lows:
        lo, hi = _bounds(lows[name])[0], _bounds(highs[name])[1]
        stats.append(f"{name} {_stat_text(lo, types[name])}..{_stat_text(hi, types[name])}")
    return [
        ["rows", f"{sum(counts):,} ({min(counts):,} to {max(counts):,} per row group)"],
        ["PQC pages", ", ".join(f"{name} {count}" for name, count in pages.items())],
        ["statistics", ", ".join(stats)],
    ]


def cmd_inspect(args) -> None:
    with _ext.Reader(args.file) as reader:
        info = reader.info()
    if args.format == "json":
        json.dump(_json_safe(info), sys.stdout, indent=2)
        sys.stdout.write("\n")
        return

    types = {c["name"]: c["type"] for c in info["columns"]}
    out = [
        f"file        {_printable(info['path'])}",
        f"size        {info['sizes']['file']:,} bytes",
        f"version     {info['version']}",
        f"compression {info['compression'] or 'none'}",
        f"file UUID   {info['file_uuid']}",
        f"key ID      {info['key_id']}",
        f"KEM         {info['kem_algorithm']}",
        f"rows        {info['total_rows']:,}",
        f"row groups  {len(info['row_groups'])}",
        f"PQC pages   {info['pqc_pages']}",
    ]
    if info["signature"] is not None:
        out.append(f"signed by   {info['signature']['key_id']}  ({info['signature']['algorithm']}; "
                   "not checked: use yalm verify)")
    out += [
        "",
        "columns",
    ]
    rows = [["#", "name", "type", "encrypted", "slot bytes"]]
    for i, c in enumerate(info["columns"]):
        rows.append([str(i), c["name"], c["type"], "yes" if c["encrypted"] else "no",
                     str(c["max_bytes"]) if c["encrypted"] else ""])
    out += _table(rows, right={0, 4}, indent="  ")
    groups = info["row_groups"]
    shown = groups if args.row_groups else groups[:_ROW_GROUPS_SHOWN]
    if len(shown) < len(groups):
        out += ["", f"row groups (the first {len(shown)} of {len(groups):,}; --row-groups shows every one)"]
    else:
        out += ["", "row groups"]
    rows = [["#", "rows", "offset", "bytes", "section 1", "section 2", "PQC pages", "statistics (min..max)"]]
    for rg in shown:
        pages = ", ".join(f"{name} {count}" for name, count in rg["pqc_pages"].items())
        stats = ", ".join(
            f"{name} {_stat_text(s['min'], types[name])}..{_stat_text(s['max'], types[name])}"
            for name, s in rg["statistics"].items()
        )
        rows.append([str(rg["index"]), f"{rg['rows']:,}", str(rg["offset"]), f"{rg['bytes']:,}",
                     f"{rg['section1_bytes']:,}", f"{rg['section2_bytes']:,}", pages, stats])
    out += _table(rows, right={0, 1, 2, 3, 4, 5}, indent="  ")
    if groups:
        out += ["", "all row groups"]
        out += _table(_group_totals(groups, types), indent="  ")
    sizes = info["sizes"]
    parts = ["header", "schema", "key_reference", "row_groups", "offset_table", "manifest", "statistics", "footer"]
    out += ["", "layout (bytes)"]
    out += _table([[p.replace("_", " "), f"{sizes[p]:,}"] for p in parts], right={1}, indent="  ")
    print("\n".join(out))


# ---------------------------------------------------------------------------
# query
# ---------------------------------------------------------------------------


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


# --where: terms COLUMN OP VALUE (or COLUMN in A,B,... / COLUMN not in A,B,...)
# joined by `and` and `or` and grouped by parentheses. A token is a quoted
# text, an op (the longest spelling first), a parenthesis or comma, or a word:
# a run of anything else but spaces and quotes.
_WHERE_TOKEN = re.compile(r"""\s*(?:
    (?P<quoted>'[^']*'|"[^"]*")
  | (?P<op><=|>=|==|!=|=|<|>)
  | (?P<punct>[(),])
  | (?P<word>[^\s'"()<>=!,]+)
  | (?P<unclosed>['"])
  | (?P<other>\S))""", re.VERBOSE)
# Words that join or negate terms: never a name or a value unless quoted.
_KEYWORDS = ("and", "or", "not", "in")
# The most groups (ORed) a --where may come to once its ands are spread over
# its ors: each group of a term on an encrypted column is a scan of its own.
_MAX_WHERE_GROUPS = 256
_WHERE_SYNTAX = ("COLUMN OP VALUE (OP one of == = != < <= > >=) or COLUMN in A,B,... / COLUMN not in A,B,..., "
                 "joined by and / or and grouped by parentheses")
# A date as the README gives it, YYYY-MM-DD, or with a sign and four or more
# digits of year (+10000-01-01, -0001-12-31), the form query prints for
# years outside 1 to 9999.
_DATE = re.compile(r"(?:(?P<sign>[+-])(?P<long_year>[0-9]{4,})|(?P<year>[0-9]{4}))-(?P<month>[0-9]{2})-(?P<day>[0-9]{2})")


class _Token:
    __slots__ = ("kind", "text")

    def __init__(self, kind: str, text: str):
        self.kind, self.text = kind, text

    def keyword(self) -> str | None:
        """The keyword this token is (an unquoted and, or, not, in), or None."""
        return self.text.lower() if self.kind == "word" and self.text.lower() in _KEYWORDS else None

    def is_text(self) -> bool:
        """Whether this token can be a name or a value: quoted, or a word that
        is no keyword."""
        return self.kind == "value" or (self.kind == "word" and self.keyword() is None)


def _where_tokens(text: str) -> list[_Token]:
    tokens = []
    for match in _WHERE_TOKEN.finditer(text):
        kind = match.lastgroup
        value = match[kind]
        if kind == "quoted":
            tokens.append(_Token("value", value[1:-1]))
        else:
            tokens.append(_Token(kind, value))
    return tokens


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


def _where_value(name: str, type_name: str, text: str):
    """The text of a --where value as a value of the column's type. Messages
    name the column, never the text: a value put in the wrong term may be a
    secret."""
    if type_name == "string":
        return text
    wanted = {"date32": "a date (YYYY-MM-DD)"}.get(type_name, "an integer" if "int" in type_name else "a number")
    try:
        if type_name == "date32":
            value = _date_value(text)
            if value is None:
                raise ValueError
        elif type_name in ("int32", "int64"):
            value = int(text)
        else:
            return float(text)
    except ValueError:
        raise UserError(f"--where {name!r}: the value is not {wanted} ({name} is {_columns._an(type_name)} column)"
                        ) from None
    low, high = _INT64 if type_name == "int64" else _INT32
    if not low <= value <= high:
        raise UserError(f"--where {name!r}: the value is outside the range of {_columns._an(type_name)} column "
                        f"({name})")
    return value


class _WhereParser:
    """One --where option as groups (ORed) of terms (ANDed), the form
    Reader.query's filters take. Messages name a term by its column, or the
    option by its number: the text may hold a secret."""

    def __init__(self, number: int, text: str, types: dict):
        self.number, self.types = number, types
        self.tokens = _where_tokens(text)
        self.at = 0

    def fail(self, why: str):
        raise UserError(f"--where number {self.number}: {why}")

    def peek(self) -> _Token | None:
        return self.tokens[self.at] if self.at < len(self.tokens) else None

    def take(self) -> _Token | None:
        token = self.peek()
        self.at += token is not None
        return token

    def take_keyword(self, word: str) -> bool:
        token = self.peek()
        if token is not None and token.keyword() == word:
            self.at += 1
            return True
        return False

    def take_punct(self, mark: str) -> bool:
        token = self.peek()
        if token is not None and token.kind == "punct" and token.text == mark:
            self.at += 1
            return True
        return False

    def parse(self) -> list[list[tuple]]:
        groups = self.disjunction()
        token = self.peek()
        if token is not None:
            if token.kind == "punct" and token.text == ")":
                self.fail("a ')' has no '(' before it")
            self.more_text()
        return groups

    def more_text(self):
        """Refuses what follows a complete term where 'and', 'or' or ')' belongs."""
        if self.peek().kind == "unclosed":
            self.fail("a quote is not closed")
        self.fail("a term is followed by more text: join terms with 'and' or 'or', and quote a value that "
                  "holds spaces or any of ( ) , = < > !")

    def disjunction(self) -> list[list[tuple]]:
        groups = self.conjunction()
        while self.take_keyword("or"):
            groups = groups + self.conjunction()
            _check_group_count(len(groups), f"--where number {self.number}")
        return groups

    def conjunction(self) -> list[list[tuple]]:
        groups = self.operand()
        while self.take_keyword("and"):
            groups = _and_groups(groups, self.operand(), f"--where number {self.number}")
        return groups

    def operand(self) -> list[list[tuple]]:
        if self.take_punct("("):
            groups = self.disjunction()
            if not self.take_punct(")"):
                if self.peek() is None:
                    self.fail("a '(' is not closed")
                self.more_text()
            return groups
        token = self.peek()
        if token is not None and token.keyword() == "not":
            self.fail("'not' is taken only in 'COLUMN not in A,B,...' (a negated group cannot be filtered: "
                      "write the opposite comparisons instead)")
        return [[self.term()]]

    def term(self) -> tuple:
        name_token = self.take()
        op_token = self.take()
        op = None
        if op_token is not None and op_token.kind == "op":
            op = op_token.text
        elif op_token is not None and op_token.keyword() == "in":
            op = "in"
        elif op_token is not None and op_token.keyword() == "not" and self.take_keyword("in"):
            op = "not in"
        if op is None or name_token is None or not name_token.is_text():
            # Neither the name nor the rest is shown: either may be a value.
            raise UserError(f"--where takes {_WHERE_SYNTAX}; --where number {self.number} has a term that is not")
        name = name_token.text
        if name not in self.types:
            self.fail(f"no column named {name!r} (the file has {', '.join(self.types)})")
        if op in ("in", "not in"):
            return (name, op, self.value_list(name, op))
        return (name, op, self.value(name, op))

    def value(self, name: str, op: str):
        token = self.peek()
        if token is not None and token.kind == "unclosed":
            raise UserError(f"--where {name!r}: a quote is not closed")
        if token is None or not token.is_text():
            raise UserError(f"--where {name!r}: {op!r} needs a value after it (quote a value that is empty, holds "
                            "spaces or any of ( ) , = < > !, or is the word and, or, not or in)")
        self.at += 1
        return _where_value(name, self.types[name], token.text)

    def value_list(self, name: str, op: str) -> list:
        enclosed = self.take_punct("(")
        values = []
        while True:
            token = self.peek()
            if enclosed and not values and token is not None and token.kind == "punct" and token.text == ")":
                break  # "()": refused below as an empty list
            values.append(self.value(name, op))
            if not self.take_punct(","):
                break
        if enclosed and not self.take_punct(")"):
            raise UserError(f"--where {name!r}: the '(' of the {op!r} list is not closed")
        if not values:
            raise UserError(f"--where {name!r}: {op!r} needs at least one value (write '' for the empty string)")
        return values


def _check_group_count(count: int, where: str) -> None:
    if count > _MAX_WHERE_GROUPS:
        raise UserError(f"{where}: the terms come to more than {_MAX_WHERE_GROUPS} alternatives once each 'and' "
                        "is spread over the 'or's; use 'in' lists where you can")


def _and_groups(left: list, right: list, where: str) -> list:
    """(a or b) and (c or d) as a and c or a and d or b and c or b and d."""
    _check_group_count(len(left) * len(right), where)
    return [a + b for a in left for b in right]


def _parse_where(items: list[str], schema: list[dict]) -> list | None:
    """The --where options (ANDed) as filters for Reader.query: groups
    (ORed) of terms (ANDed), each (column, op, value)."""
    types = {c["name"]: c["type"] for c in schema}
    groups = None
    for number, item in enumerate(items, 1):
        parsed = _WhereParser(number, item, types).parse()
        groups = parsed if groups is None else _and_groups(groups, parsed, "--where")
    if groups is None:
        return None
    try:
        _columns.check_filters(schema, groups)
    except (ValueError, KeyError) as e:
        message = e.args[0] if e.args else e
        raise UserError(f"--where: {str(message).removeprefix('filters: ')}") from None
    return groups


def _cell(value, type_name):
    """A value as the text of a table or CSV cell."""
    if value is None:
        return ""
    if type_name == "date32":
        return _date_text(value)
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _json_value(value, type_name):
    if type_name == "date32" and value is not None:
        return _date_text(value)
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def cmd_query(args) -> None:
    # With a verify key the file is checked whole before anything is printed.
    verify_key = None if args.verify_key is None else keys.load_verify_key(args.verify_key)
    with Reader(args.file, verify_key=verify_key) as reader:
        schema = reader.schema()
        types = {c["name"]: ("string" if c["encrypted"] else c["type"]) for c in schema}
        filters = _parse_where(args.where or [], schema)
        try:
            names = _columns.check_columns(schema, _split_names(args.columns) if args.columns else None)
        except _columns.UnknownColumnError as e:
            raise UserError(f"--columns: no column named {e.name!r} (the file has {', '.join(types)})") from None
        filtered = {term[0] for group in filters or [] for term in group}
        wanted_encrypted = [c["name"] for c in schema if c["encrypted"] and (c["name"] in names or c["name"] in filtered)]
        if args.secret_key:
            key = keys.load_secret_key(args.secret_key)
            check = frames.key_id_check(args.secret_key)
            if check is not None:
                check_key_id(reader, *check)
            reader.set_secret_key(key)
        elif wanted_encrypted:
            raise UserError(
                f"encrypted column(s) {', '.join(wanted_encrypted)} need the secret key: pass --secret-key PATH "
                "or leave them out with --columns"
            )
        data = reader.query(columns=names, filters=filters)

    row_count = len(data[names[0]]) if names else 0
    columns = [data[n] for n in names]
    out = sys.stdout
    if args.format == "csv":
        writer = csv.writer(_CsvLines(out), lineterminator="\r\n")
        writer.writerow(names)
        for i in range(row_count):
            writer.writerow([_cell(col[i], types[n]) for n, col in zip(names, columns)])
    elif args.format == "json":
        records = [{n: _json_value(col[i], types[n]) for n, col in zip(names, columns)} for i in range(row_count)]
        out.write(_json_text(json.dumps(records, indent=None, ensure_ascii=False)) + "\n")
    else:
        numeric = {i for i, n in enumerate(names) if types[n] in ("int32", "int64", "float32", "float64")}
        rows = [names] + [[_cell(col[i], types[n]) for n, col in zip(names, columns)] for i in range(row_count)]
        lines = _table(rows, right=numeric)
        if names:
            out.write("\n".join(lines) + "\n")
        out.write(f"({row_count} row{'s' if row_count != 1 else ''})\n")


# ---------------------------------------------------------------------------
# import
# ---------------------------------------------------------------------------


def _read_source(path: str, encrypt: list[str], null_values=None, dtypes=None):
    lower = path.lower()
    if lower.endswith((".parquet", ".pq")):
        try:
            import pyarrow.parquet as pq
        except ImportError:
            raise UserError(f"reading Parquet needs pyarrow: {install_hint('arrow')}") from None
        return pq.read_table(path)
    if lower.endswith((".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zst", ".tsv")):
        try:
            import pandas as pd
        except ImportError:
            raise UserError(f"reading CSV needs pandas: {install_hint('pandas')}") from None
        sep = "\t" if lower.endswith(".tsv") else ","
        return _read_csv(pd, path, sep, encrypt, null_values, dtypes or {})
    raise UserError(f"cannot tell the format of {path}: name it .csv, .tsv or .parquet")


# The column types --dtype names.
_CSV_TYPES = ("int32", "int64", "float32", "float64", "date32", "string")
# A whole number as CSV writes it; one with a leading zero ("007", "-01")
# is a code (a zip code, an account number) and stays text.
_WHOLE = re.compile(r"[+-]?[0-9]+")
_LEADING_ZERO = re.compile(r"[+-]?0[0-9]")
_INT32 = (-(2**31), 2**31 - 1)
_INT64 = (-(2**63), 2**63 - 1)


def _read_csv(pd, path, sep, encrypt, null_values, dtypes):
    """A CSV file as a DataFrame. Every field is read as text; empty fields
    and the null markers (pandas' own default list, or `null_values`) are
    missing values in every column, encrypted ones included. Each column
    not encrypted and not given a type in `dtypes` gets the narrowest type
    its present values fit: int32, then int64 (whole numbers without a
    leading zero), then float64, else string."""
    if null_values is None:
        text = pd.read_csv(path, sep=sep, dtype=str, keep_default_na=True)
    else:
        text = pd.read_csv(path, sep=sep, dtype=str, keep_default_na=False, na_values=[""] + list(null_values))
    unknown = [name for name in dtypes if name not in text.columns]
    if unknown:
        raise UserError(f"--dtype names {', '.join(map(repr, unknown))}, not a column of {path}")
    columns = {}
    for name in text.columns:
        missing = text[name].isna().to_numpy()
        values = [None if m else v for v, m in zip(text[name].tolist(), missing.tolist())]
        if name in encrypt:
            type_name = dtypes.get(name, "string")
            if type_name != "string":
                raise UserError(f"--dtype {name}={type_name}: an encrypted column holds text")
        else:
            type_name = dtypes.get(name) or _csv_type([v for v in values if v is not None])
        columns[name] = _csv_column(pd, name, type_name, values, missing)
    return pd.DataFrame(columns)


def _csv_type(present) -> str:
    if not present or any(_WHOLE.fullmatch(v) and _LEADING_ZERO.match(v) for v in present):
        return "string"
    if all(_WHOLE.fullmatch(v) for v in present):
        numbers = [int(v) for v in present]
        for type_name, (low, high) in (("int32", _INT32), ("int64", _INT64)):
            if low <= min(numbers) and max(numbers) <= high:
                return type_name
        return "string"
    try:
        [float(v) for v in present]
    except ValueError:
        return "string"
    return "float64"


def _csv_column(pd, name, type_name, values, missing):
    """The column's values in a dtype that holds its missing values. A
    value that is not of the type is refused by its row (data row 1 is the
    line after the header), never repeating the value."""
    import numpy as np

    if type_name == "string":
        return pd.Series(values, dtype=object)
    dtype = "float64" if type_name == "date32" else type_name
    limits = {"int32": _INT32, "int64": _INT64}.get(type_name)
    numbers = np.zeros(len(values), dtype="int32" if type_name == "date32" else dtype)
    dates = []
    for row, v in enumerate(values):
        try:
            if v is None:
                dates.append(None)
            elif limits is not None:
                number = int(v.strip())
                if not limits[0] <= number <= limits[1]:
                    raise ValueError
                numbers[row] = number
            elif type_name == "date32":
                dates.append(datetime.date.fromisoformat(v.strip()))
            else:
                numbers[row] = float(v)
        except ValueError:
            raise UserError(f"column {name!r} row {row + 1} cannot be read as {type_name}") from None
    if type_name == "date32":
        return pd.Series(dates, dtype=object)
    if limits is not None:
        return pd.arrays.IntegerArray(numbers, missing.copy())
    return pd.arrays.FloatingArray(numbers, missing.copy())


def _dtype_item(text: str):
    name, sep, type_name = text.rpartition("=")
    if not sep or not name or type_name not in _CSV_TYPES:
        raise argparse.ArgumentTypeError(f"expected COL=TYPE with TYPE one of {', '.join(_CSV_TYPES)}, not {text!r}")
    return name, type_name


def _key_id_for(args) -> bytes:
    if args.key_id:
        if os.path.exists(args.key_id):
            return keys.load_key_id(args.key_id)
        try:
            key_id = bytes.fromhex(args.key_id)
        except ValueError:
            key_id = b""
        if len(key_id) != keys.KEY_ID_LEN:
            # A key pasted in its place is too long for a path and not repeated.
            shown = (repr(args.key_id) if len(args.key_id) <= keys._LONGEST_PATH_SHOWN
                     else f"a value of {len(args.key_id)} characters (not shown: it may be a key)")
            raise UserError(f"--key-id: {shown} is neither a key ID file nor 32 hexadecimal digits")
        return key_id
    beside = keys.public_key_id_path(args.public_key)
    if not os.path.exists(beside):
        raise UserError(f"no key ID: pass --key-id, or keep the key_id file beside the public key ({beside})")
    return keys.load_key_id(beside)


def _width_item(text: str):
    """One --width: N or auto for every encrypted column, or COL=N / COL=auto
    for one; (column or None, width)."""
    column, _, width = text.rpartition("=") if "=" in text else (None, "", text)
    if column == "":
        raise argparse.ArgumentTypeError(f"{text!r}: the column name is missing before '='")
    if width != "auto":
        if not width.isdigit():
            raise argparse.ArgumentTypeError(f"{text!r} is not N, auto, COL=N or COL=auto")
        width = int(width)
    return column, width


def _widths_for(items, encrypt: list[str]):
    """The --width options as write_table's pqc_width."""
    every = [width for column, width in items if column is None]
    if len(every) > 1:
        raise UserError("--width without a column name was given more than once")
    widths = {name: every[0] for name in encrypt} if every else {}
    for column, width in items:
        if column is not None:
            widths[column] = width
    return widths


def _compression_option(text: str):
    """One --compression: zstd or zstd:LEVEL."""
    try:
        return _compression.from_option(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _encrypt_names(options: list[str] | None) -> list[str]:
    """The columns of every --encrypt option (each a name or a comma list),
    in order, each once."""
    names = []
    for option in options or []:
        for name in _split_names(option):
            if name not in names:
                names.append(name)
    return names


def cmd_import(args) -> None:
    encrypt = _encrypt_names(args.encrypt)
    widths = _widths_for(args.width or [], encrypt)
    codec, level = args.compression if args.compression else (None, None)
    public_key = keys.load_public_key(args.public_key)
    key_id = _key_id_for(args)
    signing_key = None if args.sign_key is None else keys.load_signing_key(args.sign_key)
    null_values = None if args.null_values is None else [v for v in args.null_values.split(",")]
    table = _read_source(args.source, encrypt, null_values, dict(args.dtype or []))
    frames.write_table(args.output, table, encrypt, public_key=public_key, key_id=key_id,
                       row_group_size=args.row_group_size, progress=args.progress, pqc_width=widths,
                       durable=args.durable, signing_key=signing_key, compression=codec, compression_level=level)
    rows = table.num_rows if hasattr(table, "num_rows") else len(table)
    names = list(table.column_names if hasattr(table, "column_names") else table.columns)
    clear = [n for n in names if n not in encrypt]
    print(f"wrote {rows:,} rows to {_printable(args.output)}")
    print(f"encrypted  {_printable(', '.join(encrypt)) if encrypt else '(none)'}")
    print(f"clear      {_printable(', '.join(clear)) if clear else '(none)'}")


def cmd_rekey(args) -> None:
    from ._rekey import rekey

    key_id = _key_id_for(args)
    signing_key = None if args.sign_key is None else keys.load_signing_key(args.sign_key)
    with Reader(args.input) as reader:
        input_signed = reader.info()["signature"] is not None
    rekey(args.input, args.output, secret_key=args.secret_key, public_key=args.public_key, key_id=key_id,
          durable=args.durable, signing_key=signing_key)
    print(f"rekeyed {_printable(args.input)} to {_printable(args.output)} for key ID {key_id.hex()}")
    if signing_key is None and input_signed:
        print(f"{_UNSIGNED_OUTPUT}: the input's signature does not carry over")


def cmd_recover(args) -> None:
    signing_key = None if args.sign_key is None else keys.load_signing_key(args.sign_key)
    report = recover(args.path, overwrite=args.force, durable=args.durable, signing_key=signing_key)
    for line in str(report).split("\n"):
        print(_printable(line))
    if signing_key is None:
        print(_UNSIGNED_OUTPUT)


# A rekeyed or recovered file is signed only with --sign-key. recover cannot
# tell whether its writer was signing (the tail that says so is not written
# yet), so it always says so.
_UNSIGNED_OUTPUT = "the output is unsigned (--sign-key PATH signs it)"


# ---------------------------------------------------------------------------
# main
# ---------------------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="yalm", description="Write, inspect and query .yalm files.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("keygen", help="create an ML-KEM-768 key pair and key ID in a directory")
    p.add_argument("directory", metavar="DIR")
    p.add_argument("--sign", action="store_true",
                   help="also create an ML-DSA-65 signing key pair there (verify.key, signing.key); in a "
                        "directory that holds a key pair already, add only the signing key pair beside it")
    p.set_defaults(run=cmd_keygen)

    p = sub.add_parser("inspect", help="show a file's schema, row groups, statistics and sizes (no key needed)")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--format", choices=("text", "json"), default="text")
    p.add_argument("--row-groups", action="store_true",
                   help=f"list every row group in the text (by default the first {_ROW_GROUPS_SHOWN} and the "
                        "totals over all)")
    p.set_defaults(run=cmd_inspect)

    p = sub.add_parser("verify", help="check a signed file's signature (exit status 0 only if it verifies)")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--verify-key", metavar="PATH", required=True, help="verify key file (or its directory)")
    p.set_defaults(run=cmd_verify)

    p = sub.add_parser("query", help="print the rows of a file")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--secret-key", metavar="PATH", help="secret key file (or its directory); needed for encrypted columns")
    p.add_argument("--where", metavar="'COL OP VALUE'", action="append",
                   help="keep rows where COL OP VALUE holds (OP one of == = != < <= > >=, or 'COL in A,B' / "
                        "'COL not in A,B'); terms join with and / or and group with parentheses; VALUE is read "
                        "as the column's type (a date as YYYY-MM-DD) and must be quoted when it holds spaces; "
                        "repeat to combine (ANDed)")
    p.add_argument("--columns", metavar="A,B", help="the columns to print, in this order")
    p.add_argument("--format", choices=("table", "csv", "json"), default="table")
    p.add_argument("--verify-key", metavar="PATH",
                   help="refuse the file unless signed by this verify key file (or its directory) and unchanged")
    p.set_defaults(run=cmd_query)

    p = sub.add_parser("import", help="write a CSV or Parquet file as a .yalm file")
    p.add_argument("source", metavar="CSV_OR_PARQUET")
    p.add_argument("output", metavar="OUT.yalm")
    p.add_argument("--public-key", metavar="PATH", required=True, help="public key file (or its directory)")
    p.add_argument("--key-id", metavar="PATH_OR_HEX",
                   help="key ID file or 32 hex digits (default: the key_id file beside the public key)")
    p.add_argument("--width", metavar="N|auto|COL=N", type=_width_item, action="append",
                   help="slot width in bytes of the encrypted columns (1 to 65535; default 256): N or auto "
                        "(the longest value rounded up to 16) for all, COL=N or COL=auto for one; repeatable")
    p.add_argument("--encrypt", metavar="COL[,COL...]", action="append",
                   help="columns to encrypt (they must hold text); repeat the option or list them with commas")
    p.add_argument("--null-values", metavar="A,B",
                   help="CSV: the texts that stand for a missing value, replacing pandas' defaults (NA, N/A, "
                        "NULL, NaN, null, nan, ...); an empty field is always missing")
    p.add_argument("--dtype", metavar="COL=TYPE", type=_dtype_item, action="append",
                   help="CSV: the type of a column (int32, int64, float32, float64, date32 as YYYY-MM-DD, string) "
                        "instead of the one its values suggest; repeatable")
    p.add_argument("--row-group-size", metavar="N", type=int, default=_ext.ROWS_PER_RG)
    p.add_argument("--progress", action="store_true", help="show a progress bar (needs tqdm)")
    p.add_argument("--no-durable", dest="durable", action="store_false",
                   help="do not flush the file to stable storage before it replaces OUT.yalm (scratch files)")
    p.add_argument("--sign-key", metavar="PATH", help="sign the file with this signing key file (or its directory)")
    p.add_argument("--compression", metavar="zstd[:LEVEL]", type=_compression_option,
                   help="compress the clear columns with zstd (level 1 to 19, default 1); the file is then "
                        "version 2, which older readers refuse")
    p.set_defaults(run=cmd_import)

    p = sub.add_parser("rekey", help="rewrite a file for a new key pair (key rotation); the input is left as it is")
    p.add_argument("input", metavar="IN.yalm")
    p.add_argument("output", metavar="OUT.yalm")
    p.add_argument("--secret-key", metavar="PATH", required=True,
                   help="the input's secret key file (or its directory); a key_id file beside it is checked "
                        "against the input")
    p.add_argument("--public-key", metavar="PATH", required=True, help="the new public key file (or its directory)")
    p.add_argument("--key-id", metavar="PATH_OR_HEX",
                   help="the new key ID file or 32 hex digits (default: the key_id file beside the public key)")
    p.add_argument("--no-durable", dest="durable", action="store_false",
                   help="do not flush the file to stable storage before it replaces OUT.yalm (scratch files)")
    p.add_argument("--sign-key", metavar="PATH",
                   help="sign the new file with this signing key file (or its directory); without it the new "
                        "file is unsigned, even if the input was signed")
    p.set_defaults(run=cmd_rekey)
    p = sub.add_parser("recover", help="rebuild a file whose writer died from its whole row groups and journal "
                                       "(no key needed)")
    p.add_argument("path", metavar="PATH", help="the path the writer was writing")
    p.add_argument("--force", action="store_true", help="replace a file already at PATH with the recovered one")
    p.add_argument("--no-durable", dest="durable", action="store_false",
                   help="do not flush the recovered file to stable storage")
    p.add_argument("--sign-key", metavar="PATH",
                   help="sign the recovered file with this signing key file (or its directory); without it "
                        "the file is unsigned, even if its writer was signing it")
    p.set_defaults(run=cmd_recover)
    return parser


# What a user's mistake or a bad file raises: reported as one line.
_USER_ERRORS = (UserError, OSError, RuntimeError, ValueError, KeyError, TypeError, ImportError, UnicodeDecodeError)


def main(argv: list[str] | None = None) -> int:
    """Run the command line with `argv` (default sys.argv[1:]); returns the
    exit status."""
    args = _parser().parse_args(argv)
    try:
        args.run(args)
        sys.stdout.flush()  # here, where a reader gone away can be told
    except BrokenPipeError:
        # The reader of our output went away (yalm query ... | head): what
        # it wanted it has, so this is no error. Whatever is still buffered
        # goes to the null device, where the flush at exit cannot fail.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 0
    except KeyboardInterrupt as e:
        _print_notes(args.command, e)
        return 130
    except _USER_ERRORS as e:
        message = e.args[0] if isinstance(e, KeyError) and e.args else e
        if isinstance(e, OSError) and e.filename and e.strerror:
            message = f"{e.filename}: {e.strerror}"
        print(f"yalm {args.command}: error: {_printable(str(message))}", file=sys.stderr)
        _print_notes(args.command, e)
        return 1
    return 0


def _print_notes(command: str, error: BaseException) -> None:
    """The notes added to `error` (where a partial file was kept, say), a
    line each."""
    for note in getattr(error, "__notes__", ()):
        print(f"yalm {command}: {_printable(str(note))}", file=sys.stderr)


__all__ = ["main", "UserError"]


if __name__ == "__main__":
    sys.exit(main())
