"""yalm query --where: terms joined by and / or and grouped by parentheses,
values read strictly as the column's type, and filters on an encrypted
column over nullable columns. The command line runs in this process
(cli.main), as the many cases here would take long as subprocesses."""

import contextlib
import datetime
import io
import json
import math

import pytest

import yalm

pytest.importorskip("yalm.cli", reason="needs the yalm package, not the bare module")

from yalm import cli  # noqa: E402

EPOCH = datetime.date(1970, 1, 1)
# Day numbers: two dates past what datetime.date holds (+10000-01-01 and
# -0001-12-31) and the last day date32 holds.
DAY_10000 = (datetime.date(9999, 12, 31) - EPOCH).days + 1
DAY_MINUS_1 = (datetime.date(1, 1, 1) - EPOCH).days - 367  # year 0 is a leap year
ROWS = {
    "id": [1, 2, 3, 4, 5, 6, 7],
    "carrier": ["UA", "AA", "UA", "DL", "Air or Sea", "OR", "AA"],
    "delay": [5.0, 20.0, 30.0, None, 1.0, math.nan, 12.0],
    "d": [(datetime.date(2020, 1, 1) - EPOCH).days, None, DAY_10000, DAY_MINUS_1, 0,
          (datetime.date(9999, 12, 31) - EPOCH).days, 2**31 - 1],
    "n": [None, 1, 2, 3, None, 5, 6],
    "ssn": ["x", "y", "x", "z", "y", None, "w"],
}
TYPES = ["int32", "string", "float64", "date32", "int64", "string"]


@pytest.fixture(scope="module")
def files(tmp_path_factory, key_pair, key_id):
    directory = tmp_path_factory.mktemp("where")
    keys = yalm.save_keypair(directory / "keys", *key_pair, key_id)
    path = directory / "flights.yalm"
    with yalm.Writer(path, list(ROWS), TYPES, ["ssn"], key_pair[0], key_id,
                     nullable=["delay", "d", "n", "ssn"]) as w:
        w.write_batch(ROWS, len(ROWS["id"]))
    return str(path), str(keys.secret_key)


def main(*argv):
    """(exit status, stdout, stderr) of the command line."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main([str(a) for a in argv])
    return status, out.getvalue(), err.getvalue()


def query(files, *where, columns=None):
    """The rows `yalm query --format json` prints for the --where options."""
    args = ["query", files[0], "--secret-key", files[1], "--format", "json"]
    args += [a for w in where for a in ("--where", w)]
    if columns:
        args += ["--columns", columns]
    status, out, err = main(*args)
    assert status == 0, err
    return json.loads(out)


def refused(files, *where):
    args = ["query", files[0], "--secret-key", files[1]] + [a for w in where for a in ("--where", w)]
    status, out, err = main(*args)
    assert status == 1 and out == ""
    return err


@pytest.mark.parametrize(
    "where, ids",
    [
        (["carrier == UA or carrier == AA"], [1, 2, 3, 7]),
        (["carrier == UA OR carrier == AA AND id > 2"], [1, 3, 7]),  # and binds first; any case
        (["(carrier == UA or carrier == AA) and id > 2"], [3, 7]),
        (["carrier in (UA, AA) and (delay > 15 or n == 6)"], [2, 3, 7]),
        (["carrier in UA,DL or id = 5"], [1, 3, 4, 5]),
        (["carrier == UA or carrier == AA", "id > 5 or id == 1"], [1, 7]),  # options ANDed
        (["((id < 3))"], [1, 2]),
        (["carrier == 'Air or Sea'"], [5]),  # a quoted value may hold the words and spaces
        (["carrier == \"OR\" or carrier not in ('Air or Sea', UA, AA, 'OR')"], [4, 6]),
        (["ssn == x or ssn == z"], [1, 3, 4]),  # an encrypted column in each group
        (["ssn in (y, w) and carrier == AA or id == 6"], [2, 6, 7]),
        (["carrier in ''"], []),
        (["id == 2147483647", "n != 0"], []),
        (["d == 2020-01-01"], [1]),
        (["d == +10000-01-01 or d == -0001-12-31"], [3, 4]),
        (["d > 9999-12-31"], [3, 7]),
        (["delay != nan"], [1, 2, 3, 5, 6, 7]),
    ],
)
def test_where_expressions(files, where, ids):
    assert [row["id"] for row in query(files, *where, columns="id")] == ids


def test_every_date_printed_is_taken_back(files):
    # What query prints for a date (years past 9999 and before 1 included)
    # is what --where takes for it.
    printed = [row["d"] for row in query(files, columns="d")]
    assert "+10000-01-01" in printed and "-0001-12-31" in printed
    for text, day in zip(printed, ROWS["d"]):
        if text is not None:
            assert [row["id"] for row in query(files, f"d == {text}", columns="id")] == \
                [i for i, v in zip(ROWS["id"], ROWS["d"]) if v == day], text


def test_a_term_on_an_encrypted_column_gives_the_values_as_without_it(files):
    # Numbers and dates with missing values among them come back as they do
    # without the filter (not as the reader's buffers).
    every = query(files)
    for where in ("ssn == x", "ssn in y,w or carrier == 'OR'"):
        got = query(files, where)
        assert got == [row for row in every if row["id"] in {r["id"] for r in got}] and got, where
    assert [row["d"] for row in query(files, "ssn == y")] == [None, "1970-01-01"]


@pytest.mark.parametrize(
    "where, message",
    [
        # operators and keywords are never read as data
        ("carrier == UA or", "--where takes COLUMN OP VALUE"),
        ("carrier == New York", "--where number 1: a term is followed by more text"),
        ("carrier == UA carrier == AA", "a term is followed by more text"),
        ("carrier == or", "--where 'carrier': '==' needs a value after it"),
        ("carrier == and id == 2", "'==' needs a value after it"),
        ("carrier == == UA", "'==' needs a value after it"),
        ("carrier ==", "'==' needs a value after it"),
        ("(carrier == UA", "--where number 1: a '(' is not closed"),
        ("carrier == UA)", "--where number 1: a ')' has no '(' before it"),
        ("(carrier == UA) (id == 1)", "a term is followed by more text"),
        ("not carrier == UA", "'not' is taken only in 'COLUMN not in A,B,...'"),
        ("carrier == 'UA", "--where 'carrier': a quote is not closed"),
        ("carrier == UA'", "--where number 1: a quote is not closed"),
        # lists
        ("carrier in", "--where 'carrier': 'in' needs a value after it"),
        ("carrier in ", "'in' needs a value after it"),
        ("carrier not in ()", "--where 'carrier': 'not in' needs at least one value"),
        ("carrier in UA,,AA", "'in' needs a value after it"),
        ("carrier in (UA, AA", "--where 'carrier': the '(' of the 'in' list is not closed"),
        # values the column cannot hold
        ("id == 2147483648", "--where 'id': the value is outside the range of an int32 column (id)"),
        ("id in 1,-2147483649", "the value is outside the range of an int32 column"),
        ("n < 9223372036854775808", "--where 'n': the value is outside the range of an int64 column"),
        ("d == 20200101", "--where 'd': the value is not a date (YYYY-MM-DD)"),
        ("d == 2020-W01-3", "the value is not a date"),
        ("d == 2020-02-30", "the value is not a date"),
        ("d == 18262", "the value is not a date"),
        ("d == 2020-1-01", "the value is not a date"),
        ("d == +5881610-07-12", "--where 'd': the value is outside the range of a date32 column"),
        # an and of many ors
        (" and ".join(["(id == 1 or id == 2)"] * 9), "more than 256 alternatives"),
    ],
)
def test_where_refusals(files, where, message):
    err = refused(files, where)
    assert err.startswith("yalm query: error: ") and message in err and err.count("\n") == 1, err


def test_refusals_do_not_show_the_values(files):
    secret = "123-45-6789"
    for where in (f"ssn == {secret} extra", f"{secret} or ssn == x", f"ssn in ({secret}", f"id == {secret}",
                  f"ssn == x or not ssn == {secret}", f"d == {secret}"):
        assert secret not in refused(files, where), where
