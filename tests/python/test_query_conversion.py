"""query() turns each row group into Python values as the scan hands it
over. The result and the errors must be those of converting the finished
query's rows column by column: an error of the scan (in any row group) comes
before an error of converting a value, and among conversion errors the
first column in output order wins. Also: Python code that runs during the
conversion (a garbage-collector callback) and calls the same reader gets an
error instead of a deadlock."""

import gc
import struct

import pytest

import yalm
from messages import CORRUPT_CHUNK, TAMPERED


RG_HEADER_BYTES = 28
RUN_PREFIX_BYTES = 6
PAGE_HEADER_BYTES = 12
CHUNK_PREFIX = struct.Struct("<HQ")


def patch(at, offset, value):
    with open(at, "r+b") as f:
        f.seek(offset)
        f.write(value)


def flip(at, offset):
    with open(at, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 1]))


def first_slot(at, group):
    """File offset of the first encrypted slot of row group `group`."""
    g = yalm.Reader(at).info()["row_groups"][group]
    return g["offset"] + RG_HEADER_BYTES + g["section1_bytes"] + RUN_PREFIX_BYTES + PAGE_HEADER_BYTES


def chunk_offsets(at, group):
    """{column index: file offset of its Section 1 chunk} of row group `group`."""
    g = yalm.Reader(at).info()["row_groups"][group]
    pos, end, out = g["offset"] + RG_HEADER_BYTES, g["offset"] + RG_HEADER_BYTES + g["section1_bytes"], {}
    with open(at, "rb") as f:
        while pos + CHUNK_PREFIX.size <= end:
            f.seek(pos)
            col, length = CHUNK_PREFIX.unpack(f.read(CHUNK_PREFIX.size))
            if length == 0 or col in out:
                break
            out[col] = pos
            pos += CHUNK_PREFIX.size + length
    return out


@pytest.fixture
def two_groups(write_file, plant_value):
    """Row group 0: ids 1-3, `s` not UTF-8 in row 1; row group 1: ids 4-5."""
    at = write_file(
        ["id", "s", "ssn"], ["int32", "string", "string"], ["ssn"],
        [{"id": [1, 2, 3], "s": [b"ok", b"x", b"ok"], "ssn": ["a", "b", "c"]},
         {"id": [4, 5], "s": ["x", "y"], "ssn": ["d", "e"]}])
    return plant_value(at, "s", 1, b"\xff")


def test_scan_error_in_a_later_group_comes_before_a_conversion_error(two_groups, open_reader):
    r = open_reader(two_groups)
    with pytest.raises(UnicodeDecodeError):
        r.query()
    flip(two_groups, first_slot(two_groups, 1))
    r = open_reader(two_groups)
    with pytest.raises(RuntimeError, match=TAMPERED):
        r.query()
    with pytest.raises(UnicodeDecodeError):  # group 1 is passed over on its statistics
        r.query(where={"id": 2})
    assert r.query(where={"id": 3}) == {"id": [3], "s": ["ok"], "ssn": ["c"]}


def test_first_column_in_output_order_gives_the_conversion_error(write_file, open_reader, plant_value):
    # `a` cannot be decoded in row 2, `b` in row 0.
    at = write_file(["id", "a", "b", "f"], ["int32", "string", "string", "float64"],
                    batches=[{"id": [1, 2, 3], "a": [b"ok", b"ok", b"x"], "b": [b"x", b"ok", b"ok"],
                              "f": [0.5, 1.5, 2.5]}])
    plant_value(at, "a", 2, b"\xfa")
    plant_value(at, "b", 0, b"\xfb")
    r = open_reader(at)
    cases = [
        (None, b"\xfa"),  # keys in byte order: a, b, f, id
        (["b", "a"], b"\xfb"),
        (["f", "a"], b"\xfa"),
        (["id", "b", "f"], b"\xfb"),
    ]
    for columns, undecodable in cases:
        with pytest.raises(UnicodeDecodeError) as info:
            r.query(columns=columns)
        assert info.value.object == undecodable
    assert r.query(where={"id": 2}, columns=["f", "a"]) == {"f": [1.5], "a": ["ok"]}

    # A damaged chunk (`f` cut from 24 to 16 bytes) is the scan's error, and
    # comes before any value is converted, whichever columns are asked for.
    patch(at, chunk_offsets(at, 0)[3] + 2, struct.pack("<Q", 16))
    r = open_reader(at)
    for columns, _ in cases:
        with pytest.raises(RuntimeError, match=CORRUPT_CHUNK):
            r.query(columns=columns)


def test_reader_called_again_from_python_code_run_during_the_conversion(write_file, open_reader):
    # Many row groups and a predicate (so that each group's values get a list
    # of their own): the conversion allocates new lists beyond the ones
    # Python keeps for reuse, and collections start during it.
    groups = 150
    at = write_file(["id", "one", "ssn"], ["int32", "int32", "string"], ["ssn"],
                    [{"id": [g], "one": [1], "ssn": [f"s{g}"]} for g in range(groups)])
    r = open_reader(at)
    outcomes = []

    def during_collection(phase, info):
        if phase != "start" or len(outcomes) >= 20:
            return
        try:
            ok = r.query(where={"id": 1}) == {"id": [1], "one": [1], "ssn": ["s1"]}
            outcomes.append("answered" if ok else "wrong answer")
        except RuntimeError as e:
            # repr() answers without waiting for the lock this thread holds
            outcomes.append((str(e), repr(r).endswith("secret_key=set open>")))

    threshold = gc.get_threshold()
    gc.callbacks.append(during_collection)
    gc.set_threshold(1)  # collect at nearly every allocation of a container
    try:
        result = r.query(where={"one": 1})
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(during_collection)
    assert result["id"] == list(range(groups))
    assert result["ssn"] == [f"s{i}" for i in range(groups)]
    # Collections before the scan may query normally; those during the
    # conversion find the reader busy.
    assert ("Reader is busy with a query on this thread", True) in outcomes
    assert set(outcomes) <= {"answered", ("Reader is busy with a query on this thread", True)}
    assert r.query(where={"id": 1}) == {"id": [1], "one": [1], "ssn": ["s1"]}


def test_short_strings_shared_between_rows_keep_every_value(write_file, open_reader, plant_value):
    # Short values are handed out from a small memo of str objects: collisions
    # in it, embedded zero bytes and non-ASCII text must not change a value.
    values = []
    for i in range(6000):
        values.append(["CA", "NY", "", "\u00e9t\u00e9", "a\0b", "a\0", "a", "\u4e2d"][i % 8])
        values.append(f"{i % 3000:x}")       # 1 to 3 bytes, many distinct
        values.append(f"v{i:07d}")           # exactly 8 bytes
        values.append(f"w{i:08d}")           # 9 bytes: not memoised
    secrets = [v.rstrip("\0") or "x" for v in values]
    n = len(values)
    at = write_file(["id", "s", "ssn"], ["int32", "string", "string"], ["ssn"],
                    [{"id": list(range(n)), "s": values, "ssn": secrets}])
    got = open_reader(at).query()
    assert got["s"] == values
    assert got["ssn"] == secrets
    with pytest.raises(UnicodeDecodeError):  # a short value that is not UTF-8 still raises
        short = write_file(["s"], ["string"], batches=[{"s": ["ok", "ok", "x"]}], at=at + "2")
        open_reader(plant_value(short, "s", 2, b"\xc3")).query()
