"""Integer filter terms over row groups large enough that a term reads its
column in several pieces (windows of the file, compressed blocks) and small
enough to be decoded whole: the rows at the pieces' edges, ranges across
them, comparisons with integers beyond the column's type, nulls, and the
statistics-free path through every piece, checked against a plain model."""

import pytest

import yalm

NAMES = ["id", "v", "big", "ssn"]
TYPES = ["int32", "int32", "int64", "string"]
# A 40,000-row group spans several read windows and compressed blocks; a
# 3,000-row group is one block, decoded whole.
GROUP_ROWS = [40_000, 3_000]
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def batch(first, n):
    rows = range(first, first + n)
    return {
        "id": list(rows),
        "v": [None if r % 7 == 3 else r for r in rows],
        "big": [r * 2**45 - 2**62 for r in rows],
        "ssn": [f"s{r}" for r in rows],
    }


def holds(a, op, b):
    if a is None:
        return op == "not in"
    if op == "in":
        return a in b
    if op == "not in":
        return a not in b
    return {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


@pytest.fixture(params=[None, "zstd"], ids=["stored", "zstd"])
def table(request, tmp_path, public_key, key_id):
    at = tmp_path / "t.yalm"
    options = {"compression": request.param} if request.param else {}
    batches, first = [], 0
    with yalm.Writer(at, NAMES, TYPES, ["ssn"], public_key, key_id, nullable=["v"], **options) as w:
        for n in GROUP_ROWS:
            batches.append(batch(first, n))
            w.write_batch(batches[-1], n)
            first += n
    rows = [dict(zip(b, vals)) for b in batches for vals in zip(*b.values())]
    return at, rows


EDGES = [0, 4095, 4096, 8191, 8192, 16383, 16384, 32767, 32768, 39999, 40000, 42999]

FILTERS = [
    *[[("v", "==", r)] for r in EDGES],
    *[[("big", "==", r * 2**45 - 2**62)] for r in EDGES],
    [("v", ">=", 16380), ("v", "<", 16390)],
    [("id", ">", 4090), ("id", "<=", 4100), ("v", "!=", 4094)],
    [("big", ">", 8190 * 2**45 - 2**62), ("big", "<", 8195 * 2**45 - 2**62)],
    [[("id", "==", 3)], [("v", "==", 39999)], [("big", "==", 42999 * 2**45 - 2**62)]],
    [("v", "in", [3, 10, 16384, 40001])],
    [("v", "not in", list(range(0, 40_000, 2)))],
    # Beyond what the column's type holds: every row or none, nulls failing.
    [("v", "<", 2**40)],
    [("v", ">", 2**31)],
    [("v", "!=", -(2**40))],
    [("v", ">=", -(2**31))],
    [("v", "<", -(2**31))],
    [("big", "<", I64_MIN)],
    [("big", "<=", I64_MIN)],
    [("big", ">", I64_MAX)],
    [("big", ">=", I64_MIN)],
    [("big", "!=", I64_MAX)],
]


@pytest.mark.parametrize("filters", FILTERS, ids=[str(f) for f in FILTERS])
def test_integer_terms_match_the_model_across_pieces(table, open_reader, filters):
    at, rows = table
    groups = filters if isinstance(filters[0], list) else [filters]
    want = [row["id"] for row in rows if any(all(holds(row[c], op, b) for c, op, b in g) for g in groups)]
    got = open_reader(at).query(filters=filters)
    assert got["id"] == want
    assert got["ssn"] == [f"s{r}" for r in want]
    assert got["v"] == [rows[r]["v"] for r in want]


def test_point_query_decodes_only_what_it_needs(tmp_path, public_key, key_id, open_reader):
    # Of the filter column (ascending) only the block whose bounds hold the
    # value is decoded (once, whether tested or extracted), of each other
    # clear column only the survivor's block (and the nullable one's bitmap).
    at = tmp_path / "z.yalm"
    with yalm.Writer(at, NAMES, TYPES, ["ssn"], public_key, key_id, nullable=["v"], compression="zstd") as w:
        w.write_batch(batch(0, 40_000), 40_000)
    r = open_reader(at)
    got = r.query(where={"id": 16384}, columns=["id", "big", "ssn"])
    assert got == {"id": [16384], "big": [16384 * 2**45 - 2**62], "ssn": ["s16384"]}
    assert r._last_scan()["blocks_decoded"] == 1 + 2 + 1
