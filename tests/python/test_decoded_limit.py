"""Memory of queries on compressed files: a small version-2 file can
describe a large table, so a query's memory follows the bytes it
decompresses (its result, plus what one row group holds), not the file's
size. Reader(max_decoded_bytes=) caps those bytes, refusing the query
before the chunk that would pass the cap is decompressed."""

import json
import struct
import subprocess
import sys

import pytest
import zstandard

import yalm
from layout import CHUNK_CODING, CHUNK_PREFIX, FOOTER, OFFSET_ENTRY, U32

OVER_CAP = "Query refused: it would decompress more than max_decoded_bytes"
MIB = 1 << 20
# The decoded length of the crafted string chunk: one cell of one row.
BIG_CHUNK = 64 * MIB


@pytest.fixture(scope="module")
def big_string(tmp_path_factory, public_key, key_id):
    """A file of a few KB whose one row holds a string of BIG_CHUNK - 4
    bytes: its chunk is replaced by one block, a zstd frame of that cell,
    which compresses to almost nothing."""
    path = tmp_path_factory.mktemp("decoded") / "big_string.yalm"
    with yalm.Writer(str(path), ["text"], ["string"], [], public_key, key_id, compression="zstd") as w:
        w.write_batch({"text": ["x"]}, 1)
    data = bytearray(path.read_bytes())
    footer = FOOTER.unpack_from(data, len(data) - FOOTER.size)
    _, _, _, section1, section2 = OFFSET_ENTRY.unpack_from(data, footer[2])
    cell = U32.pack(BIG_CHUNK - 4) + b"a" * (BIG_CHUNK - 4)
    # One block (BLOCKS), compressed: its content is a coding byte (0: no
    # transform) and the cell split, which for one row is the cell itself.
    frame = zstandard.ZstdCompressor(level=1, write_checksum=True).compress(b"\0" + cell)
    stored = U32.pack(1) + struct.pack("<3IB", 1, BIG_CHUNK, len(frame), 0x01) + frame
    chunk = CHUNK_PREFIX.pack(0, CHUNK_CODING.size + len(stored)) + CHUNK_CODING.pack(0x10, BIG_CHUNK) + stored
    # The only clear column, no encrypted ones: the padding up to Section 2
    # takes the longer chunk.
    assert section1 + len(chunk) <= section2
    data[section1:section1 + len(chunk)] = chunk
    path.write_bytes(bytes(data))
    assert path.stat().st_size < 16 * 1024
    return path


@pytest.fixture(scope="module")
def many_groups(tmp_path_factory, public_key, key_id):
    """4 row groups of 100000 int64 zeros: a few KB compressed, 800000
    bytes decoded per row group."""
    path = tmp_path_factory.mktemp("decoded") / "many_groups.yalm"
    with yalm.Writer(str(path), ["n"], ["int64"], [], public_key, key_id, compression="zstd") as w:
        for _ in range(4):
            w.write_batch({"n": [0] * 100_000}, 100_000)
    assert path.stat().st_size < 64 * 1024
    return path


def test_a_query_decompresses_its_result_and_no_more(many_groups, big_string):
    """Without a cap the bytes decompressed are those of the rows returned
    (the bound SECURITY.md states), counted exactly."""
    with yalm.Reader(str(many_groups)) as r:
        assert r.query()["n"] == [0] * 400_000
        assert r._last_scan()["bytes_decoded"] == 400_000 * 8
        # A filter and the output read each chunk once; one the bounds
        # rule out reads none.
        assert len(r.query(filters=[("n", "!=", 1)])["n"]) == 400_000
        assert r._last_scan()["bytes_decoded"] == 400_000 * 8
        assert r.query(filters=[("n", "==", 1)]) == {"n": []}
        assert r._last_scan()["bytes_decoded"] == 0
    with yalm.Reader(str(big_string)) as r:
        assert len(r.query()["text"][0]) == BIG_CHUNK - 4
        assert r._last_scan()["bytes_decoded"] == BIG_CHUNK


@pytest.mark.parametrize("call", ["query", "to_pandas", "to_arrow", "filtered"])
@pytest.mark.parametrize("fixture, needed", [("many_groups", 400_000 * 8), ("big_string", BIG_CHUNK)])
def test_the_cap_refuses_a_query_past_it_and_allows_one_within(request, call, fixture, needed):
    if call in ("to_pandas", "to_arrow"):
        pytest.importorskip("pandas" if call == "to_pandas" else "pyarrow")
    path = str(request.getfixturevalue(fixture))
    column = "n" if fixture == "many_groups" else "text"
    run = {"query": lambda r: r.query(), "to_pandas": lambda r: r.to_pandas(), "to_arrow": lambda r: r.to_arrow(),
           "filtered": lambda r: r.query(filters=[(column, "!=", 1 if column == "n" else "b")])}[call]
    with yalm.Reader(path, max_decoded_bytes=needed - 1) as r:
        with pytest.raises(RuntimeError, match=OVER_CAP):
            run(r)
        assert not r.closed and r.total_rows() > 0  # the reader stays open
    if fixture == "many_groups":  # exactly at the cap: allowed
        with yalm.Reader(path, max_decoded_bytes=needed) as r:
            assert len(run(r)) > 0


@pytest.mark.parametrize("bad", [0, -1, 2**64, 1.5, True, "10"])
def test_a_cap_that_is_not_a_positive_int_is_refused(many_groups, bad):
    with pytest.raises(ValueError, match="max_decoded_bytes must be a positive int or None"):
        yalm.Reader(str(many_groups), max_decoded_bytes=bad)


MEASURE = r"""
import json, resource, sys
import yalm
with yalm.Reader(sys.argv[1], max_decoded_bytes=int(sys.argv[2])) as r:
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        r.query()
        refused = False
    except RuntimeError:
        refused = True
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"refused": refused, "growth_kib": after - before}))
"""


def test_a_refused_query_allocated_nothing_for_the_chunk(big_string):
    """The chunk is refused before anything is allocated for it: the
    process's peak memory does not grow by its 64 MiB."""
    out = subprocess.run([sys.executable, "-c", MEASURE, str(big_string), str(MIB)], capture_output=True,
                         text=True, check=True)
    result = json.loads(out.stdout)
    assert result["refused"] and result["growth_kib"] < BIG_CHUNK // 1024 // 4, result
