"""yalm query: the rows of a file, filtered by --where (a small language of
terms joined by and / or), as a table, CSV or JSON."""

from __future__ import annotations

import csv
import json
import re
import sys

from . import _columns, _logical, _types, keys
from ._cli_text import UserError, _cell, _CsvLines, _date_value, _json_text, _json_value, _split_names, _table
from ._reader import Reader, check_key_id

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


def _where_value(name: str, type_name: str, text: str):
    """The text of a --where value as a value of the column's type. Messages
    name the column, never the text: a value put in the wrong term may be a
    secret."""
    if type_name == "string":
        return text
    if isinstance(type_name, _logical.Logical):
        try:
            return _logical.parse_text(text, type_name)
        except (ValueError, ArithmeticError):
            raise UserError(f"--where {name!r}: the value is not a {type_name.name} in its text form "
                            "(see docs/FORMAT.md, Logical types)") from None
    wanted = {"date32": "a date (YYYY-MM-DD)"}.get(type_name, "an integer" if "int" in type_name else "a number")
    try:
        if type_name == "date32":
            value = _date_value(text)
            if value is None:
                raise ValueError
        elif type_name in _types.INTEGERS:
            value = int(text)
        else:
            return float(text)
    except ValueError:
        raise UserError(f"--where {name!r}: the value is not {wanted} ({name} is {_columns._an(type_name)} column)"
                        ) from None
    low, high = _types.TYPES[type_name].range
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
    types = {c["name"]: _logical.of_column(c) or c["type"] for c in schema}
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


def cmd_query(args) -> None:
    # With a verify key the file is checked whole before anything is printed.
    verify_key = None if args.verify_key is None else keys.load_verify_key(args.verify_key)
    with Reader(args.file, verify_key=verify_key) as reader:
        schema = reader.schema()
        types = _types.value_types(schema)
        filters = _parse_where(args.where or [], schema)
        try:
            names = _columns.check_columns(schema, _split_names(args.columns) if args.columns else None)
        except _columns.UnknownColumnError as e:
            raise UserError(f"--columns: no column named {e.name!r} (the file has {', '.join(types)})") from None
        filtered = {term[0] for group in filters or [] for term in group}
        wanted_encrypted = [c["name"] for c in schema if c["encrypted"] and (c["name"] in names or c["name"] in filtered)]
        if args.secret_key:
            key = keys.load_secret_key(args.secret_key)
            check = keys.key_id_check(args.secret_key)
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
        numeric = {i for i, n in enumerate(names) if _types.is_number(types[n])}
        rows = [names] + [[_cell(col[i], types[n]) for n, col in zip(names, columns)] for i in range(row_count)]
        lines = _table(rows, right=numeric)
        if names:
            out.write("\n".join(lines) + "\n")
        out.write(f"({row_count} row{'s' if row_count != 1 else ''})\n")
