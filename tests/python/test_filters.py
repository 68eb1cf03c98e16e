"""filters= and where=: random tables and random filter trees checked
against a plain Python model through query(), to_arrow() and to_pandas();
statistics skipping at the boundaries (skipped groups give the rows a full
scan gives); no row that fails a filter is decrypted."""

import datetime
import math
import random

import pytest

import yalm

NAMES = ["i32", "i64", "f32", "f64", "d", "s", "ssn"]
TYPES = ["int32", "int64", "float32", "float64", "date32", "string", "string"]
EPOCH = datetime.date(1970, 1, 1)
I64 = (-(2**63), 2**63 - 1)
SPECIAL_FLOATS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 2.0**53, 2.0**53 + 2, 0.5]


def f32(x):
    import struct

    return struct.unpack("<f", struct.pack("<f", x))[0]


def random_batch(rng, n):
    def floats():
        return [rng.choice(SPECIAL_FLOATS) if rng.random() < 0.3 else rng.uniform(-50, 50) for _ in range(n)]

    return {
        "i32": [rng.choice([-(2**31), 2**31 - 1, 0, rng.randint(-20, 20)]) for _ in range(n)],
        "i64": [rng.choice([*I64, 2**53, 2**53 + 1, rng.randint(-20, 20)]) for _ in range(n)],
        "f32": [f32(x) for x in floats()],
        "f64": floats(),
        "d": [rng.randint(-5, 5) for _ in range(n)],
        "s": [rng.choice(["", "a", "ab", "b", "CA", "NY", "é"]) for _ in range(n)],
        "ssn": [f"s{k}" for k in range(n)],
    }


def compare(op, a, b):
    if op in ("==", "="):
        return a == b
    return {"!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def model_term(row, term):
    name, op = term[0], term[1]
    a = row[name]
    if op == "is_null":
        return a is None
    if op == "is_not_null":
        return a is not None
    def day(v):
        return (v - EPOCH).days if isinstance(v, datetime.date) else v

    value = [day(v) for v in term[2]] if op in ("in", "not in") else day(term[2])
    if op in ("in", "not in"):
        found = any(a == v or (isinstance(a, float) and math.isnan(a) and isinstance(v, float) and math.isnan(v))
                    for v in value)
        return found if op == "in" else not found
    if isinstance(a, str):
        return compare(op, a.encode(), value.encode())
    # Python compares int and float exactly, as the reader must.
    return compare(op, a, value)


def random_value(rng, name):
    if name == "s":
        return rng.choice(["", "a", "b", "CA", "Z", "é"])
    if name == "d":
        return rng.choice([rng.randint(-6, 6), EPOCH + datetime.timedelta(days=rng.randint(-6, 6))])
    if name == "i64":
        return rng.choice([*I64, 2**53, 2**53 + 1, float(2**53), 2.5, rng.randint(-20, 20), -(2**63) - 2**11 * 1.0])
    return rng.choice([*SPECIAL_FLOATS, rng.randint(-20, 20), rng.uniform(-50, 50), 2**31 - 1, -(2**31)])


def random_term(rng):
    if rng.random() < 0.15:
        # The encrypted column: equality and `in` only.
        pool = ["s0", "s1", "s3", "s7", "x", ""]
        if rng.random() < 0.5:
            return ("ssn", "==", rng.choice(pool))
        return ("ssn", "in", [rng.choice(pool) for _ in range(rng.randint(0, 3))])
    name = rng.choice(NAMES[:-1])
    op = rng.choice(["==", "=", "!=", "<", "<=", ">", ">=", "in", "not in"])
    if op in ("in", "not in"):
        return (name, op, [random_value(rng, name) for _ in range(rng.randint(0, 3))])
    return (name, op, random_value(rng, name))


def rows_of(batches):
    rows = []
    for b in batches:
        rows += [dict(zip(b, vals)) for vals in zip(*b.values())]
    return rows


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("seed", range(6))
def test_random_filters_match_the_model(write_file, open_reader, seed):
    rng = random.Random(seed)
    batches = [random_batch(rng, rng.randint(1, 40)) for _ in range(3)]
    at = write_file(NAMES, TYPES, ["ssn"], batches)
    rows = rows_of(batches)
    r = open_reader(at)
    for _ in range(25):
        groups = [[random_term(rng) for _ in range(rng.randint(1, 3))] for _ in range(rng.randint(1, 3))]
        filters = groups if len(groups) > 1 else groups[0]
        want = [row for row in rows if any(all(model_term(row, t) for t in g) for g in groups)]
        got = r.query(filters=filters)
        assert got["ssn"] == [row["ssn"] for row in want], filters
        for name in NAMES[:-1]:
            expected = [row[name] for row in want]
            assert all(same(x, y) for x, y in zip(got[name], expected)) and len(got[name]) == len(expected)
        assert r.to_arrow(filters=filters).column("ssn").to_pylist() == got["ssn"]
        assert r.to_pandas(filters=filters)["ssn"].tolist() == got["ssn"]


def test_nan_and_null_semantics_follow_pyarrow(write_file, open_reader, tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    values = [1.0, math.nan, 3.0, -0.0]
    at = write_file(["x", "k"], ["float64", "string"], ["k"], [{"x": values, "k": ["a", "b", "c", "d"]}])
    ds = pytest.importorskip("pyarrow.dataset")
    table = ds.dataset(pa.table({"x": values}))
    r = open_reader(at)
    for filters in ([("x", "!=", 1.0)], [("x", "==", math.nan)], [("x", "in", [math.nan])],
                    [("x", "not in", [1.0])], [("x", "<", math.nan)], [("x", "==", 0.0)], [("x", ">=", 1)]):
        want = table.to_table(filter=pq.filters_to_expression(filters)).column("x").to_pylist()
        got = r.query(filters=filters)["x"]
        assert len(got) == len(want) and all(same(a, b) for a, b in zip(got, want)), filters


@pytest.mark.parametrize(
    "name, filters, kept",
    [
        # group values: [0, 9], [10, 19], [20, 29]
        ("i64", [("v", "==", 10)], 1),
        ("i64", [("v", "<", 10)], 1),
        ("i64", [("v", "<=", 10)], 2),
        ("i64", [("v", ">", 19)], 1),
        ("i64", [("v", ">=", 19)], 2),
        ("i64", [("v", "==", 9.5)], 0),
        ("i64", [("v", "<", 9.5)], 1),
        ("i64", [("v", "!=", 5)], 3),
        ("i64", [("v", "in", [5, 25])], 2),
        ("i64", [("v", "not in", [5])], 3),
        ("i64", [[("v", "==", 5)], [("v", "==", 25)]], 2),
        ("i64", [("v", ">", 2**63 - 1)], 0),
        ("i64", [("v", ">", -(2**63))], 3),
        ("f64", [("v", ">", 28.5)], 1),
        ("f64", [("v", "==", 10)], 1),
        ("f64", [("v", "!=", 10)], 3),
        ("f32", [("v", "<=", 9.0)], 1),
        ("f32", [("v", ">", 19.000001)], 1),
        ("d", [("v", ">=", datetime.date(1970, 1, 21))], 1),
        ("i32", [("v", "is_null")], 3),
    ],
)
def test_statistics_skip_groups_only_where_they_exclude(write_file, open_reader, tmp_path, name, filters, kept):
    types = {"i64": "int64", "f64": "float64", "f32": "float32", "d": "date32", "i32": "int32"}
    cast = float if name in ("f64", "f32") else int
    batches = [{"v": [cast(k) for k in range(g * 10, g * 10 + 10)], "k": [str(k) for k in range(10)]}
               for g in range(3)]
    at = write_file(["v", "k"], [types[name], "string"], ["k"], batches, at=tmp_path / "b.yalm")
    r = open_reader(at)
    got = r.query(filters=filters)
    assert r._last_scan()["row_groups_skipped"] == 3 - kept
    # The groups skipped hold no passing row: the model over every row agrees.
    groups = [rows_of([b]) for b in batches]
    want = [row["v"] for g in groups for row in g
            if any(all(model_term(row, t) for t in grp) for grp in (filters if isinstance(filters[0], list) else [filters]))]
    assert got["v"] == want


def test_nan_first_value_blocks_skipping(write_file, open_reader):
    at = write_file(["v"], ["float64"], [], [{"v": [math.nan, 100.0, 200.0]}, {"v": [1.0, 2.0]}])
    r = open_reader(at)
    assert r.query(filters=[("v", ">", 150.0)])["v"] == [200.0]
    assert r._last_scan()["row_groups_skipped"] == 1


def test_no_failing_row_is_decrypted(write_file, open_reader):
    n = 3000
    batch = {"id": list(range(n)), "amount": [float((k * 7919) % n) for k in range(n)], "ssn": [str(k) for k in range(n)]}
    at = write_file(["id", "amount", "ssn"], ["int32", "float64", "string"], ["ssn"], [batch])
    r = open_reader(at)
    got = r.query(filters=[("amount", ">=", 100.0), ("amount", "<", 103.0)])
    assert len(got["ssn"]) == 3
    assert r._last_scan()["values_decrypted"] == 3
    r.query(filters=[("amount", "<", 0)])
    assert r._last_scan()["values_decrypted"] == 0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"filters": [("nope", "==", 1)]}, KeyError, "nope"),
        ({"filters": [("id", "~", 1)]}, ValueError, "unknown operator"),
        ({"filters": [("id", "==", None)]}, ValueError, "is_null"),
        ({"filters": [("id", "==", "1")]}, ValueError, "'id' is an int32 column; the value must be an int or a float"),
        ({"filters": [("s", "<", 1)]}, ValueError, "must be a str"),
        ({"filters": [("ssn", "<", "1")]}, ValueError, "'ssn' is an encrypted column; only '==' and 'in' can filter"),
        ({"filters": [("ssn", "not in", ["1"])]}, ValueError, "only '==' and 'in' can filter on it"),
        ({"filters": [("ssn", "==", 1)]}, ValueError, "must be a str"),
        ({"where": {"ssn": "x"}}, ValueError, r"use filters=\[\('ssn', '==', value\)\]"),
        ({"filters": [("id", "in", 1)]}, ValueError, "list of values"),
        ({"filters": [("id", "is_null", 1)]}, ValueError, "takes no value"),
        ({"filters": ("id", "==", 1)}, TypeError, "filters must be a list"),
        ({"where": {"s": 1}}, ValueError, "must be a str"),
        ({"where": {"nope": 1}}, KeyError, "the columns are"),
    ],
)
def test_filters_and_where_refuse_what_they_cannot_apply(write_file, open_reader, kwargs, error, message):
    at = write_file(["id", "s", "ssn"], ["int32", "string", "string"], ["ssn"], [{"id": [1], "s": ["a"], "ssn": ["x"]}])
    r = open_reader(at)
    for call in (r.query, r.to_arrow, r.to_pandas):
        with pytest.raises(error, match=message):
            call(**kwargs)


def test_where_on_every_clear_type(write_file, open_reader):
    batch = {"a": [1, 2], "b": [2**40, 3], "c": [0.5, 1.5], "d": [3, 4], "s": ["x", "y"], "k": ["p", "q"]}
    at = write_file(list(batch), ["int32", "int64", "float64", "date32", "string", "string"], ["k"], [batch])
    r = open_reader(at)
    for where in ({"b": 2**40}, {"c": 0.5}, {"d": datetime.date(1970, 1, 4)}, {"d": 3}, {"s": "x"}, {"a": 1, "s": "x"}):
        assert r.to_arrow(where=where).column("k").to_pylist() == ["p"], where
        assert yalm.read_arrow(at, where=where, columns=["a"]).num_rows == 1
    assert yalm.read_pandas(at, filters=[("s", "==", "y")], columns=["a"])["a"].tolist() == [2]


def test_encrypted_column_in_a_filter(write_file, open_reader, secret_key):
    # Two row groups; the encrypted column is decrypted for the rows the
    # clear terms keep, and the other encrypted column only for the rows
    # that pass.
    batches = [{"id": [1, 2, 3, 4], "s": ["CA", "NY", "CA", "TX"], "ssn": ["a", "b", "c", "a"], "note": list("pqrs")},
               {"id": [5, 6], "s": ["CA", "NY"], "ssn": ["a", "z"], "note": list("tu")}]
    at = write_file(["id", "s", "ssn", "note"], ["int32", "string", "string", "string"], ["ssn", "note"], batches)
    r = open_reader(at)
    for filters, ids, candidates in [
        ([("ssn", "==", "a")], [1, 4, 5], 6),
        ([("ssn", "==", "a"), ("s", "==", "CA")], [1, 5], 3),
        ([("ssn", "in", ["b", "z"])], [2, 6], 6),
        ([("ssn", "in", [])], [], 6),
        ([[("ssn", "==", "c")], [("id", ">", 5)]], [3, 6], 6),  # ORed with a clear group
        # ssn of the rows either group keeps, each decrypted once
        ([[("ssn", "==", "a"), ("id", "<", 2)], [("ssn", "==", "z")]], [1, 6], 6),
        ([("ssn", "==", "nope")], [], 6),
    ]:
        got = r.query(filters=filters)
        assert got["id"] == ids, filters
        assert got["note"] == ["pqrstu"[i - 1] for i in ids]
        # ssn of the rows the clear terms keep, then note of the rows that
        # pass (their ssn is known by then)
        assert r._last_scan()["values_decrypted"] == candidates + len(ids)
        assert r.query(filters=filters, columns=["note", "id"]) == {"note": got["note"], "id": ids}
        assert r.to_arrow(filters=filters).column("id").to_pylist() == ids
        assert r.to_pandas(filters=filters, columns=["id"])["id"].tolist() == ids
        assert yalm.read_pandas(at, secret_key=secret_key, filters=filters, columns=["id"])["id"].tolist() == ids


def test_decrypt_counts_cover_the_whole_query(write_file, open_reader):
    # An encrypted term decrypts its column for the rows the clear terms of
    # its group keep, and the columns asked for are decrypted for the rows
    # that pass: no row that a clear term rejects is ever decrypted.
    n = 3000
    states = ["CA", "NY", "TX"]
    batch = {"id": list(range(n)), "s": [states[k % 3] for k in range(n)],
             "ssn": [str(k % 7) for k in range(n)], "note": [f"n{k % 5}" for k in range(n)]}
    at = write_file(list(batch), ["int32", "string", "string", "string"], ["ssn", "note"], [batch])
    r = open_reader(at)
    rows = [dict(zip(batch, v)) for v in zip(*batch.values())]
    never = lambda row: False  # noqa: E731
    for filters, candidates, note_known in [
        # (filter, rows decrypted to test the encrypted terms, the rows whose
        # note they decrypted: not decrypted again)
        ([("s", "==", "CA"), ("ssn", "in", ["1", "2"])], n // 3, never),
        ([("id", "<", 100), ("ssn", "==", "3")], 100, never),
        ([[("ssn", "==", "1"), ("id", ">=", 2990)], [("note", "==", "n2"), ("s", "==", "NY")]], 10 + n // 3,
         lambda row: row["s"] == "NY"),
        ([("s", "==", "none"), ("ssn", "==", "1")], 0, never),
    ]:
        groups = filters if isinstance(filters[0], list) else [filters]
        passing = [row for row in rows if any(all(model_term(row, t) for t in g) for g in groups)]
        want = [row["id"] for row in passing]
        got = r.query(filters=filters, columns=["id", "note"])
        assert got["id"] == want, filters
        assert got["note"] == [row["note"] for row in passing], filters
        notes = len([row for row in passing if not note_known(row)])
        assert r._last_scan()["values_decrypted"] == candidates + notes, filters
        assert r.to_arrow(filters=filters, columns=["id"]).column("id").to_pylist() == want
        assert r._last_scan()["values_decrypted"] == candidates, filters
    # The filter's own column, asked for, is taken from the values decrypted
    # to test it, for query() and the data frames alike.
    filters = [("s", "==", "CA"), ("ssn", "in", ["1", "2"])]
    want = [row for row in rows if row["s"] == "CA" and row["ssn"] in ("1", "2")]
    assert r.query(filters=filters, columns=["ssn", "id"]) == {"ssn": [row["ssn"] for row in want],
                                                              "id": [row["id"] for row in want]}
    assert r._last_scan()["values_decrypted"] == n // 3
    table = r.to_arrow(filters=filters)
    assert table.column("ssn").to_pylist() == [row["ssn"] for row in want]
    assert table.column("note").to_pylist() == [row["note"] for row in want]
    assert r._last_scan()["values_decrypted"] == n // 3 + len(want)


def test_filters_over_nullable_columns(tmp_path, public_key, key_id, open_reader):
    # Missing values in clear and encrypted columns: a comparison with a
    # missing value is false, "not in" keeps it, the null tests see it; an
    # encrypted value that is missing is no empty string. Every column comes
    # back as query() gives it without a filter, with a term on an encrypted
    # column too (None for a missing number or date).
    names = ["id", "amount", "s", "ssn", "n", "day"]
    batches = [{"id": [0, 1, 2, 3, 4], "amount": [1.0, None, math.nan, 5.0, None],
                "s": ["a", None, "b", None, "a"], "ssn": ["x", None, "", "y", "x"],
                "n": [None, 1, 2, None, 4], "day": [10, None, -3, 4, None]},
               {"id": [5, 6, 7], "amount": [None, 2.0, 1.0], "s": [None, None, "a"], "ssn": [None, "", "y"],
                "n": [5, None, 7], "day": [None, 6, 7]}]
    at = tmp_path / "nullable.yalm"
    with yalm.Writer(at, names, ["int32", "float64", "string", "string", "int64", "date32"], ["ssn"], public_key,
                     key_id, nullable=names[1:]) as w:
        for b in batches:
            w.write_batch(b, len(b["id"]))
    rows = [dict(zip(b, v)) for b in batches for v in zip(*b.values())]
    r = open_reader(at)
    for filters, ids in [
        ([("amount", ">", 1.0)], [3, 6]),
        ([("amount", "!=", 1.0)], [2, 3, 6]),
        ([("amount", "not in", [1.0])], [1, 2, 3, 4, 5, 6]),
        ([("amount", "is_null")], [1, 4, 5]),
        ([("amount", "is_not_null"), ("s", "is_null")], [3, 6]),
        ([("s", "!=", "a")], [2]),
        ([("s", "not in", ["a"])], [1, 2, 3, 5, 6]),
        ([("ssn", "==", "x")], [0, 4]),
        ([("ssn", "==", "")], [2, 6]),
        ([("ssn", "in", ["", "y"]), ("s", "is_null")], [3, 6]),
        ([[("ssn", "==", "y")], [("amount", "is_null"), ("s", "==", "a")]], [3, 4, 7]),
    ]:
        got = r.query(filters=filters)
        assert got["id"] == ids, filters
        for name in names:
            assert all(same(a, rows[i][name]) for a, i in zip(got[name], ids, strict=True)), (filters, name)
        table = r.to_arrow(filters=filters)
        assert table.column("id").to_pylist() == ids, filters
        assert table.column("s").to_pylist() == [rows[i]["s"] for i in ids], filters
        assert r.to_pandas(filters=filters, columns=["id"])["id"].tolist() == ids, filters


def test_rows_spread_thinly_over_a_group_keep_their_values(tmp_path, public_key, key_id, open_reader):
    # A selective filter leaves a few rows far apart (their values are read
    # one run at a time), some next to each other (one run), at both ends of
    # the group, or every third row (runs cut at the read window), over every
    # fixed-width type and a string column, with missing values. A term on
    # the string column has its cells read whole: the values of the rows that
    # pass are then found from the marks its walk noted.
    n = 30_000
    names = ["id", "i64", "f32", "f64", "d", "s", "ssn"]
    types = ["int32", "int64", "float32", "float64", "date32", "string", "string"]
    table = {"id": list(range(n)),
             "i64": [None if k % 7 == 0 else k * 3_000_000_007 for k in range(n)],
             "f32": [None if k % 5 == 0 else f32(k / 8) for k in range(n)],
             "f64": [None if k % 11 == 0 else k / 3 for k in range(n)],
             "d": [None if k % 13 == 0 else k - 10_000 for k in range(n)],
             "s": [None if k % 17 == 0 else "x" * (k % 19) + str(k) for k in range(n)],
             "ssn": [f"s{k}" for k in range(n)]}
    at = tmp_path / "spread.yalm"
    with yalm.Writer(at, names, types, ["ssn"], public_key, key_id, nullable=names[1:6]) as w:
        w.write_batch(table, n)
    r = open_reader(at)
    spreads = [[0, n - 1], [0, 1, 2, 5000, 5001, 9999, 29_998, 29_999], list(range(3, n, 4099)),
               list(range(100, n, 900)) + [29_000, 29_001, 29_010], list(range(0, n, 3)),
               list(range(15, 49)) + [63, 64, 65, 29_983, 29_984]]
    for ids in spreads:
        ids = sorted(set(ids))
        for filters in ([("id", "in", ids)], [("id", "in", ids), ("s", "not in", ["none of them"])]):
            got = r.query(filters=filters)
            assert got["id"] == ids
            for name in names[1:]:
                assert got[name] == [table[name][k] for k in ids], (name, ids, filters)
    # The string column's own term: every row whose text has no leading x.
    want = [k for k in range(n) if table["s"][k] is not None and k % 19 == 0]
    got = r.query(filters=[("s", ">=", "0"), ("s", "<", "a")])
    assert got["id"] == want and got["s"] == [table["s"][k] for k in want]


def test_string_terms_over_runs_of_one_length(write_file, open_reader):
    # Cells of one length in runs (codes, say) are tested several at a time;
    # runs of every length up to past a stride, broken by other lengths and
    # by the group's end, give what the plain model gives.
    rng = random.Random(7)
    s = []
    while len(s) < 5000:
        width = rng.choice([0, 1, 2, 2, 2, 5, 8, 9])
        s += ["".join(rng.choice("AB") for _ in range(width)) for _ in range(rng.choice([1, 3, 7, 8, 9, 16, 17, 40]))]
    s = s[:4999]
    at = write_file(["id", "s", "ssn"], ["int32", "string", "string"], ["ssn"],
                    [{"id": list(range(len(s))), "s": s, "ssn": [f"v{k}" for k in range(len(s))]}])
    r = open_reader(at)
    word, longer = (next(v for v in s if len(v) == n) for n in (8, 9))
    for op, value in [("==", "AB"), ("!=", "AB"), ("==", ""), ("==", word), ("==", longer), ("!=", longer),
                      ("==", word[:7] + "C"), ("<", "B"), (">=", "AAAAA"), ("in", ["A", "BB", "ABABA"]),
                      ("not in", ["AA"] + [f"x{k}" for k in range(10)])]:
        want = [k for k, v in enumerate(s) if model_term({"s": v}, ("s", op, value))]
        got = r.query(filters=[("s", op, value)])
        assert got["id"] == want and got["s"] == [s[k] for k in want] and got["ssn"] == [f"v{k}" for k in want], op


def test_compiled_query_takes_checked_filters_only(write_file, open_reader):
    # The compiled query knows no where=: the package turns it into filter
    # terms (by schema position) and hands them over, encrypted terms too.
    at = write_file(["id", "big", "s", "ssn"], ["int32", "int64", "string", "string"], ["ssn"],
                    [{"id": [1, 2], "big": [2**40, 3], "s": ["a", "b"], "ssn": ["x", "y"]}])
    r = open_reader(at)
    compiled = yalm.yalm.Reader.query
    assert compiled(r, ["id"], filters=[[(0, "==", [2])]]) == {"id": [2]}
    assert compiled(r, ["id"], filters=[[(1, "==", [2**40]), (2, "==", ["a"])]]) == {"id": [1]}
    assert compiled(r, ["id", "ssn"], filters=[[(3, "in", ["y", "z"])]]) == {"id": [2], "ssn": ["y"]}
    assert compiled(r, ["id"], filters=[[(0, "==", [1]), (2, "==", ["b"])]]) == {"id": []}
    with pytest.raises(TypeError, match="where"):
        compiled(r, where={"id": 1})


def coded_batch(rng, n, start):
    """Columns whose blocks the writer codes each its own way: dictionaries
    (i32, f32, d, s: few values), deltas (i64: ascending), decimal-scaled
    floats (f64: two decimals, and a block of other floats)."""
    return {
        "i32": [rng.choice([-(2**31), 2**31 - 1, 0, 7]) for _ in range(n)],
        "i64": [start * 3 - 20 + 3 * k + rng.randint(0, 2) for k in range(n)],
        "f32": [f32(rng.choice(SPECIAL_FLOATS)) for _ in range(n)],
        "f64": [round(rng.uniform(-50, 50), 2) if start == 0 else rng.uniform(-50, 50) for _ in range(n)],
        "d": [rng.randint(-5, 5) for _ in range(n)],
        "s": [rng.choice(["", "a", "ab", "b", "CA", "NY", "é"]) for _ in range(n)],
        "ssn": [f"s{start + k}" for k in range(n)],
    }


def test_random_filters_on_coded_blocks_match_the_model(tmp_path, public_key, key_id, open_reader):
    rng = random.Random(7)
    batches = [coded_batch(rng, 5000, start) for start in (0, 5000)]
    path = tmp_path / "coded.yalm"
    with yalm.Writer(str(path), NAMES, TYPES, ["ssn"], public_key, key_id, compression="zstd") as w:
        for b in batches:
            w.write_batch(b, 5000)
    rows = rows_of(batches)
    with open_reader(str(path)) as r:
        for _ in range(30):
            groups = [[random_term(rng) for _ in range(rng.randint(1, 2))] for _ in range(rng.randint(1, 2))]
            want = [row["ssn"] for row in rows if any(all(model_term(row, t) for t in g) for g in groups)]
            assert r.query(filters=groups if len(groups) > 1 else groups[0], columns=["ssn"])["ssn"] == want, groups
