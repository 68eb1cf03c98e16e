"""Bounds of compressed blocks (the BOUNDS flag): a filter term decodes only
the blocks of its column whose bounds may hold a match. Random filters over
blocks of narrow, constant, NaN-led, null and extreme values give the rows
a plain Python model (and the same table uncompressed) gives; damaged
bounds are refused, and bounds that lie can only hide rows."""

import datetime
import math
import random
import struct

import pytest

import yalm
from layout import CHUNK_CODING, CHUNK_PREFIX, FOOTER, OFFSET_ENTRY
from messages import CORRUPT_BLOCK_INDEX
from test_filters import I64, NAMES, TYPES, model_term, random_term, same

ROWS = 4096
NULLABLE = ["i64", "f64", "s"]
# Chunk bytes before the block index: the prefix, then the coding header.
INDEX_AT = CHUNK_PREFIX.size + CHUNK_CODING.size
BLOCK_ENTRY = 13
BLOCK_BOUNDS = 18
BLOCKS_WITH_BOUNDS = 0x30  # the coding byte: BLOCKS and BOUNDS


def block_values(rng, regime, name, n):
    """n values of one column for a block of the given regime."""
    if name == "s":
        return [rng.choice(["", "a", "b", "CA", "Z"]) for _ in range(n)]
    if name == "ssn":
        return None
    low = rng.randint(-12, 12)
    if regime == "narrow":
        ints = [low + rng.randint(0, 4) for _ in range(n)]
    elif regime == "constant":
        ints = [low] * n
    elif regime == "extremes" and name == "i64":
        ints = [rng.choice([*I64, 2**53 + 1, low]) for _ in range(n)]
    elif regime == "extremes" and name == "i32":
        ints = [rng.choice([-(2**31), 2**31 - 1, low]) for _ in range(n)]
    else:
        ints = sorted(rng.randint(-20, 20) for _ in range(n))
    if name in ("i32", "i64", "d"):
        return ints
    floats = [x + rng.choice([0.0, 0.5, -0.25]) for x in ints]
    if regime == "nan-first":
        floats[0] = math.nan
    elif regime == "extremes":
        floats = [rng.choice([x, math.inf, -math.inf, -0.0, 0.0, math.nan]) for x in floats]
    if name == "f32":
        floats = [struct.unpack("<f", struct.pack("<f", x))[0] for x in floats]
    return floats


def blocky_table(rng, blocks, tail):
    """One row group: a block per regime in `blocks` (4096 rows each), then
    `tail` rows of narrow values."""
    columns = {name: [] for name in NAMES}
    for regime, n in [*((b, ROWS) for b in blocks), ("narrow", tail)]:
        for name in NAMES:
            if name == "ssn":
                values = [f"s{len(columns['ssn']) + k}" for k in range(n)]
            elif regime == "nulls" and name in NULLABLE:
                values = [None] * n
            else:
                values = block_values(rng, regime, name, n)
                if name in NULLABLE and regime != "constant":
                    values = [None if rng.random() < 0.1 else v for v in values]
            columns[name] += values
    return columns


def write(path, public_key, key_id, columns, **options):
    with yalm.Writer(str(path), NAMES, TYPES, ["ssn"], public_key, key_id, nullable=NULLABLE, **options) as w:
        w.write_batch(columns, len(columns["ssn"]))
    return str(path)


def model(row, term):
    """model_term, with a null row passing only `not in` and is_null."""
    if row[term[0]] is None or term[1] in ("is_null", "is_not_null"):
        return {"not in": True, "is_null": row[term[0]] is None, "is_not_null": row[term[0]] is not None}.get(
            term[1], False)
    return model_term(row, term)


def boundary_terms(rng, columns):
    """Terms at the bounds of random blocks: each bound, one either side of
    it, and half-way (integers against floats)."""
    terms = []
    for name in ("i32", "i64", "f32", "f64", "d"):
        for _ in range(3):
            k = rng.randrange(len(columns[name]) // ROWS)
            present = [v for v in columns[name][k * ROWS:(k + 1) * ROWS] if v is not None and v == v]
            if not present:
                continue
            bound = rng.choice([min(present), max(present)])
            steps = [0, 1, -1] if name == "d" else [0, 1, -1, 0.5, -0.5]
            value = bound + rng.choice(steps) if abs(bound) < 2**52 else bound
            if name == "d" and rng.random() < 0.5:
                value = datetime.date(1970, 1, 1) + datetime.timedelta(days=value)
            terms.append((name, rng.choice(["==", "<", "<=", ">", ">=", "!="]), value))
    return terms


@pytest.mark.parametrize("seed", range(4))
def test_filters_over_blocks_match_the_model(tmp_path, public_key, key_id, open_reader, seed):
    rng = random.Random(seed)
    regimes = ["narrow", "constant", "nan-first", "nulls", "extremes", "sorted"]
    rng.shuffle(regimes)
    columns = blocky_table(rng, regimes, tail=rng.choice([1, 77]))
    rows = [dict(zip(columns, values)) for values in zip(*columns.values())]
    packed = write(tmp_path / "packed.yalm", public_key, key_id, columns, compression="zstd")
    plain = write(tmp_path / "plain.yalm", public_key, key_id, columns)
    r, reference = open_reader(packed), open_reader(plain)
    for _ in range(40):
        groups = [[*boundary_terms(rng, columns)[:rng.randint(1, 2)], *(random_term(rng) for _ in range(rng.randint(0, 1)))]
                  for _ in range(rng.randint(1, 2))]
        filters = groups if len(groups) > 1 else groups[0]
        want = [row["ssn"] for row in rows if any(all(model(row, t) for t in g) for g in groups)]
        got = r.query(filters=filters, columns=["ssn", "i32", "i64", "f32", "f64", "d"])
        assert got["ssn"] == want, filters
        full = reference.query(filters=filters, columns=list(got))
        assert all(len(got[c]) == len(full[c]) and all(map(same, got[c], full[c])) for c in got), filters


SORTED_NAMES = ["i32", "i64", "f64", "d", "ssn"]


@pytest.fixture(scope="module")
def sorted_file(tmp_path_factory, public_key, key_id):
    """10,000 rows, three value blocks (4096, 4096, 1808): `i32` the row
    number but 0 in the middle block, `i64` ascending by 3 from -6000 and
    `f64` a NaN then ascending by 1/4 (both nullable, so a bitmap's block
    first), `d` the row number // 10."""
    n = 10_000
    columns = {
        "i32": [0 if ROWS <= i < 2 * ROWS else i for i in range(n)],
        "i64": [3 * i - 6000 for i in range(n)],
        "f64": [math.nan if i == 0 else i / 4 for i in range(n)],
        "d": [i // 10 for i in range(n)],
        "ssn": [f"s{i}" for i in range(n)],
    }
    path = tmp_path_factory.mktemp("bounds") / "sorted.yalm"
    with yalm.Writer(str(path), SORTED_NAMES, ["int32", "int64", "float64", "date32", "string"], ["ssn"],
                     public_key, key_id, nullable=["i64", "f64"], compression="zstd") as w:
        w.write_batch(columns, n)
    return str(path)


# Blocks decoded: those of the filter's columns (a nullable one's bitmap
# block included) whose bounds may hold a match, then (+) those of the
# clear columns that hold a result row, each block counted once: a row of
# one block takes 6 (i32, d, and i64 and f64 with their bitmaps) less
# those the filter decoded.
@pytest.mark.parametrize("filters, rows, decoded", [
    ([("i64", "==", 9000)], [5000], 2 + 4),
    # Not a whole number: in block 0's range all the same, which is decoded.
    ([("i64", "==", 1.5)], [], 2),
    # A range across a block boundary: >= keeps blocks 0 to 2, < blocks 0
    # and 1; the rows lie in blocks 0 and 1.
    ([("i64", ">=", 6270), ("i64", "<", 6300)], list(range(4090, 4100)), 4 + 7),
    # Beyond every value: the row group statistics skip the group.
    ([("i64", "<", -(2.0**63))], [], 0),
    # Block 0's bounds start with a NaN and prove nothing: it is decoded;
    # the others are passed over.
    ([("f64", "==", 10.0)], [40], 2 + 4),
    ([("f64", "==", 2000.0)], [8000], 3 + 4),
    # != is never decided by bounds: all three blocks; `<` needs no other.
    ([("i32", "!=", 0), ("i32", "<", 3)], [1, 2], 3 + 5),
    # `in`: blocks 0 and 1 hold 0; of `d` only block 1 holds 410.
    ([("i32", "in", [0]), ("d", "==", 410)], list(range(4100, 4110)), 2 + 1 + 4),
    # Rows in blocks 0 and 2 only: block 1 is decoded for no column.
    ([("d", "in", [0, 900])], [*range(10), *range(9000, 9010)], 2 + 8),
    # A later term of a group reads only the blocks where the earlier ones
    # left rows: i64's bounds keep blocks 0 to 2, the `d` term only block 1.
    ([("d", "==", 410), ("i64", ">=", 0)], list(range(4100, 4110)), 1 + 2 + 3),
    # ... in either group of an OR, each on its own.
    ([[("d", "==", 410), ("i64", ">=", 0)], [("d", "==", 0), ("i64", "<", 0)]],
     [*range(10), *range(4100, 4110)], 2 + 3 + 5),
])
def test_bounds_decide_which_blocks_are_decoded(sorted_file, open_reader, filters, rows, decoded):
    r = open_reader(sorted_file)
    got = r.query(filters=filters, columns=["ssn", "i32"])
    assert got["ssn"] == [f"s{i}" for i in rows]
    assert r._last_scan()["blocks_decoded"] == decoded


def chunk_at(data, column):
    """The file offset and byte_len of the first row group's chunk of a
    clear column (by its position among them)."""
    footer = FOOTER.unpack_from(data, len(data) - FOOTER.size)
    at = OFFSET_ENTRY.unpack_from(data, footer[2])[3]
    for _ in range(column):
        at += CHUNK_PREFIX.size + CHUNK_PREFIX.unpack_from(data, at)[1]
    return at, CHUNK_PREFIX.unpack_from(data, at)[1]


def bounds_at(data, column, block):
    """Offset of a block's bounds within the file."""
    at, _ = chunk_at(data, column)
    coding, _ = CHUNK_CODING.unpack_from(data, at + CHUNK_PREFIX.size)
    assert coding == BLOCKS_WITH_BOUNDS
    (count,) = struct.unpack_from("<I", data, at + INDEX_AT)
    return at + INDEX_AT + 4 + BLOCK_ENTRY * count + BLOCK_BOUNDS * block


@pytest.mark.parametrize("column, block, patch", [
    (0, 0, {0: 2}),            # has_min neither 0 nor 1
    (0, 1, {0: 0}),            # has_max without has_min
    (0, 0, {2 + 4: 1}),        # a byte past an int32 minimum
    (0, 2, {10 + 7: 1}),       # ... past an int32 maximum
    (2, 2, {0: 0, 1: 0}),      # f64: no bounds, but the bytes of some
    (1, 0, {0: 1, 1: 1}),      # i64 (nullable): bounds for its bitmap's block
])
def test_damaged_bounds_are_refused(sorted_file, tmp_path, open_reader, column, block, patch):
    with open(sorted_file, "rb") as f:
        data = bytearray(f.read())
    at = bounds_at(data, column, block)
    for offset, byte in patch.items():
        data[at + offset] = byte
    damaged = tmp_path / "damaged.yalm"
    damaged.write_bytes(bytes(data))
    r = open_reader(str(damaged))
    name = SORTED_NAMES[column]
    with pytest.raises(RuntimeError, match=CORRUPT_BLOCK_INDEX):
        r.query(filters=[(name, "==", 1)], columns=["ssn"])
    with pytest.raises(RuntimeError, match=CORRUPT_BLOCK_INDEX):
        r.query(columns=[name])


def test_lying_bounds_only_hide_rows(sorted_file, tmp_path, open_reader):
    """The clear columns are not authenticated: bounds rewritten to exclude
    a block's rows hide them from a filter, as rewritten row group
    statistics would, and change nothing else."""
    with open(sorted_file, "rb") as f:
        data = bytearray(f.read())
    at = bounds_at(data, 1, 1)  # i64, the first value block (after the bitmap's)
    data[at + 2:at + 18] = struct.pack("<qq", 2**62, 2**62)
    damaged = tmp_path / "lying.yalm"
    damaged.write_bytes(bytes(data))
    r, honest = open_reader(str(damaged)), open_reader(sorted_file)
    filters = [("i64", "<", 0)]
    assert r.query(filters=filters, columns=["ssn"])["ssn"] == []
    assert len(honest.query(filters=filters, columns=["ssn"])["ssn"]) == 2000
    # A filter on another column, and a query without one, read the values.
    assert r.query(columns=["i64"]) == honest.query(columns=["i64"])
    assert r.query(filters=[("d", "==", 3)], columns=["i64"])["i64"] == [3 * i - 6000 for i in range(30, 40)]
