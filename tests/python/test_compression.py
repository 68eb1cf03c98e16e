"""Compressed clear columns: compression="zstd" on Writer, write_table and
`yalm import`, files of version 2 read back exactly, and damaged compressed
chunks refused."""

import datetime
import os
import struct
import subprocess
import sys

import pytest
import zstandard

import yalm
from layout import CHUNK_CODING, CHUNK_PREFIX, OFFSET_ENTRY, FOOTER
from messages import CORRUPT_BLOCK_INDEX, CORRUPT_CHUNK, CORRUPT_FRAME, bad_compression_level, exactly, unknown_compression

NAMES = ["i32", "i64", "f32", "f64", "day", "text", "opt_i32", "opt_f64", "opt_day", "opt_text", "ssn", "opt_ssn"]
TYPES = ["int32", "int64", "float32", "float64", "date32", "string",
         "int32", "float64", "date32", "string", "string", "string"]
PQC = ["ssn", "opt_ssn"]
NULLABLE = ["opt_i32", "opt_f64", "opt_day", "opt_text", "opt_ssn"]


def batch(n, start):
    rows = range(start, start + n)
    return {
        "i32": [i % 7 - 3 for i in rows],
        "i64": [i * 3_000_000_000 - 2**62 for i in rows],
        "f32": [0.5 * (i % 11) for i in rows],
        "f64": [float("nan") if i % 97 == 0 else i / 3 for i in rows],
        "day": [19000 + i % 30 for i in rows],
        "text": ["caf\u00e9" * (i % 4) for i in rows],
        "opt_i32": [None if i % 5 == 0 else i for i in rows],
        "opt_f64": [None if i % 3 == 0 else -i * 1.5 for i in rows],
        "opt_day": [None if i % 4 == 1 else 18000 + i for i in rows],
        "opt_text": [None if i % 6 == 2 else f"state {i % 50}" for i in rows],
        "ssn": [f"{i:09d}" for i in rows],
        "opt_ssn": [None if i % 7 == 3 else f"x{i}" for i in rows],
    }


# A group of several pages, an empty one, and one too small to gain from
# compression (stored as it is).
BATCHES = [(5000, 0), (0, 5000), (3, 5000)]


def write(path, public_key, key_id, **options):
    with yalm.Writer(str(path), NAMES, TYPES, PQC, public_key, key_id, nullable=NULLABLE, **options) as w:
        for n, start in BATCHES:
            w.write_batch(batch(n, start), n)
    return path


@pytest.fixture(scope="module")
def pair(tmp_path_factory, public_key, key_id):
    """The same rows written uncompressed and compressed."""
    d = tmp_path_factory.mktemp("compression")
    return (write(d / "plain.yalm", public_key, key_id),
            write(d / "zstd.yalm", public_key, key_id, compression="zstd", compression_level=9))


def same(a, b):
    """Equal, NaN included."""
    return a == b or (a != a and b != b)


def same_columns(a, b):
    """Query results equal, NaN included."""
    return list(a) == list(b) and all(
        len(a[k]) == len(b[k]) and all(same(x, y) for x, y in zip(a[k], b[k])) for k in a)


def test_every_type_round_trips_compressed(pair, open_reader):
    plain, packed = pair
    with open_reader(str(plain)) as r1, open_reader(str(packed)) as r2:
        want, got = r1.query(), r2.query()
        assert len(got["i32"]) == 5003 and same_columns(got, want)
        assert got["opt_text"][2] is None and got["opt_ssn"][3] is None and got["day"][0] == 19000
        # Filters, projections and the frame conversion read the decoded chunks.
        for where in ({"i32": 2}, {"opt_day": 18010}):
            assert same_columns(r2.query(where=where), r1.query(where=where))
        filters = [("opt_text", "==", "state 7"), ("i64", ">", 0)]
        assert r2.query(filters=filters, columns=["ssn", "text"]) == r1.query(filters=filters, columns=["ssn", "text"])
        pd = pytest.importorskip("pandas")
        pd.testing.assert_frame_equal(r2.to_pandas(), r1.to_pandas())

        i1, i2 = r1.info(), r2.info()
        assert (i1["version"], i1["compression"]) == ("1.1", None)
        assert (i2["version"], i2["compression"]) == ("2.0", "zstd")
        # Statistics are those of the values, however they are stored.
        # (compared as text: the f64 bounds are NaN, the first value's)
        assert repr([g["statistics"] for g in i2["row_groups"]]) == repr([g["statistics"] for g in i1["row_groups"]])
        assert i2["row_groups"][0]["section1_bytes"] < i1["row_groups"][0]["section1_bytes"] // 3


def _write_table(path, public_key, key_id, **options):
    pd = pytest.importorskip("pandas")
    yalm.write_table(path, pd.DataFrame({"id": pd.Series([1, 2], dtype="int32")}), public_key=public_key,
                     key_id=key_id, **options)


def _writer(path, public_key, key_id, **options):
    yalm.Writer(path, ["id"], ["int32"], [], public_key, key_id, **options).close()


@pytest.mark.parametrize("write_with", [_writer, _write_table], ids=["Writer", "write_table"])
@pytest.mark.parametrize("options, message", [
    ({"compression": "gzip"}, unknown_compression("gzip")),
    ({"compression": "ZSTD"}, unknown_compression("ZSTD")),
    ({"compression": True}, unknown_compression(True)),
    ({"compression": "zstd", "compression_level": 0}, bad_compression_level(0)),
    ({"compression": "zstd", "compression_level": 20}, bad_compression_level(20)),
    ({"compression": "zstd", "compression_level": "3"}, bad_compression_level("3")),
    ({"compression": "zstd", "compression_level": True}, bad_compression_level(True)),
    ({"compression": None, "compression_level": 3}, exactly("compression_level needs compression='zstd'")),
])
def test_bad_compression_is_refused_before_the_file_is_touched(tmp_path, public_key, key_id, write_with,
                                                              options, message):
    target = tmp_path / "t.yalm"
    target.write_bytes(b"before")
    with pytest.raises(ValueError, match=message):
        write_with(str(target), public_key, key_id, **options)
    assert sorted(os.listdir(tmp_path)) == ["t.yalm"] and target.read_bytes() == b"before"


@pytest.mark.parametrize("level", [1, 19])
def test_extreme_levels_and_write_table(tmp_path, public_key, key_id, open_reader, level):
    path = str(tmp_path / "t.yalm")
    _write_table(path, public_key, key_id, compression="zstd", compression_level=level)
    with open_reader(path) as r:
        assert r.info()["compression"] == "zstd" and r.query() == {"id": [1, 2]}


def run_cli(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-m", "yalm", *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env)


def test_import_compresses_and_inspect_shows_it(tmp_path, open_reader):
    pytest.importorskip("pandas")
    keys = tmp_path / "keys"
    assert run_cli("keygen", keys).returncode == 0
    source = tmp_path / "in.csv"
    source.write_text("id,state,ssn\n" + "".join(f"{i},S{i % 3},{i:09d}\n" for i in range(2000)))
    out = tmp_path / "out.yalm"
    done = run_cli("import", source, out, "--public-key", keys, "--encrypt", "ssn", "--compression", "zstd:7")
    assert done.returncode == 0, done.stderr
    shown = run_cli("inspect", out)
    assert "compression zstd" in shown.stdout and "version     2.0" in shown.stdout

    # Compressed by default; --compression none stores the chunks as they are.
    for options, version in [([], "2.0"), (["--compression", "none"], "1.1")]:
        done = run_cli("import", source, out, "--public-key", keys, "--encrypt", "ssn", *options)
        assert done.returncode == 0, done.stderr
        assert f"version     {version}" in run_cli("inspect", out).stdout

    for bad, message in [("lz4", "Unknown compression: 'lz4'"), ("zstd:0", "from 1 to 19, not 0"),
                         ("zstd:high", "not 'high'")]:
        refused = run_cli("import", source, tmp_path / "bad.yalm", "--public-key", keys, "--compression", bad)
        assert refused.returncode == 2 and message in refused.stderr
        assert not (tmp_path / "bad.yalm").exists()


def first_chunk(data):
    """(offset of the first row group's first chunk, its byte_len, coding
    flags, decoded length) in a version-2 file."""
    footer = FOOTER.unpack_from(data, len(data) - FOOTER.size)
    section1 = OFFSET_ENTRY.unpack_from(data, footer[2])[3]
    _, byte_len = CHUNK_PREFIX.unpack_from(data, section1)
    codec, decoded = CHUNK_CODING.unpack_from(data, section1 + CHUNK_PREFIX.size)
    return section1, byte_len, codec, decoded


@pytest.mark.parametrize("damage, message", [
    # A flipped bit in the last frame's checksum.
    (lambda d, at, n: d.__setitem__(at + 9 + n, d[at + 9 + n] ^ 0x10), CORRUPT_FRAME),
    # A decoded length other than the row count's.
    (lambda d, at, n: d.__setitem__(slice(at + 11, at + 19), (2**40).to_bytes(8, "little")), CORRUPT_CHUNK),
    # Block index: more blocks than the stored bytes hold; a first block of
    # one row more (the rows no longer add up to the group's).
    (lambda d, at, n: d.__setitem__(slice(at + 19, at + 23), (2**32 - 1).to_bytes(4, "little")), CORRUPT_BLOCK_INDEX),
    (lambda d, at, n: d.__setitem__(slice(at + 23, at + 27), (4097).to_bytes(4, "little")), CORRUPT_BLOCK_INDEX),
])
def test_damaged_compressed_chunk_is_refused(pair, tmp_path, open_reader, damage, message):
    data = bytearray(pair[1].read_bytes())
    at, byte_len, codec, decoded = first_chunk(data)
    # An int32 chunk of two blocks (BLOCKS), with their bounds (BOUNDS).
    assert codec == 0x30 and decoded == 4 * 5000
    assert data[at + 19:at + 27] == bytes([2, 0, 0, 0, 0, 16, 0, 0])
    damage(data, at, byte_len)
    path = tmp_path / "damaged.yalm"
    path.write_bytes(bytes(data))
    with open_reader(str(path)) as r:
        with pytest.raises(RuntimeError, match=message):
            r.query(columns=["i32"])
        # A query whose row groups the statistics leave does not decode the
        # damaged chunk.
        day = datetime.date(1970, 1, 1) + datetime.timedelta(days=23002)
        assert r.query(where={"opt_day": day}, columns=["i32", "ssn"]) == {"i32": [1], "ssn": ["000005002"]}


def test_a_point_query_decodes_only_the_blocks_of_its_row(pair, open_reader):
    """In the 5000-row group every clear chunk is two value blocks, after a
    bitmap's block for the four nullable columns. A filter decodes the
    blocks of its own column whose bounds may hold the value; the other
    chunks, only the block that holds the row."""
    with open_reader(str(pair[1])) as r:
        row = 4500
        want = {k: [v[row]] for k, v in batch(5000, 0).items() if k in ("i32", "day", "text", "opt_text", "opt_i32")}
        got = r.query(where={"i64": row * 3_000_000_000 - 2**62}, columns=list(want))
        assert got == want
        # i64 (ascending) one block, the 9 other clear columns one each, 4
        # bitmaps.
        assert r._last_scan()["blocks_decoded"] == 1 + 9 + 4
        r.query(columns=list(want))
        assert r._last_scan()["blocks_decoded"] == 2 * 10 + 4


# The frame header descriptor: the byte after the frame's magic number.
FRAME_DESCRIPTOR = 4
SINGLE_SEGMENT, CHECKSUM, DICTIONARY_ID_1_BYTE = 0x20, 0x04, 0x01


def _without_checksum(frame, content):
    return zstandard.ZstdCompressor(write_checksum=False).compress(content)


def _with_dictionary_id_0(frame, content):
    """The same frame with a one-byte dictionary ID field naming dictionary
    0, which zstd itself decodes without a dictionary."""
    descriptor = frame[FRAME_DESCRIPTOR]
    at = FRAME_DESCRIPTOR + 1 + (0 if descriptor & SINGLE_SEGMENT else 1)  # after the window descriptor
    return (frame[:FRAME_DESCRIPTOR] + bytes([descriptor | DICTIONARY_ID_1_BYTE]) + frame[FRAME_DESCRIPTOR + 1:at]
            + b"\0" + frame[at:])


@pytest.mark.parametrize("reframe", [_without_checksum, _with_dictionary_id_0])
def test_frame_without_checksum_or_with_a_dictionary_id_is_refused(tmp_path, public_key, key_id, open_reader,
                                                                   reframe):
    """Frames that zstd decodes but that the format does not allow: without
    the checksum a damaged frame would decode unnoticed."""
    path = tmp_path / "one_frame.yalm"
    with yalm.Writer(str(path), ["text"], ["string"], [], public_key, key_id, compression="zstd") as w:
        w.write_batch({"text": ["same"] * 1000}, 1000)
    data = bytearray(path.read_bytes())
    at, byte_len, coding, decoded = first_chunk(data)
    # One block (BLOCKS), compressed: its entry after the block count, its
    # frame after the entry.
    entry = at + 19 + 4
    _, _, stored_len, block_coding = struct.unpack_from("<3IB", data, entry)
    frame = bytes(data[entry + 13:entry + 13 + stored_len])
    assert coding == 0x10 and block_coding & 0x01 and frame[FRAME_DESCRIPTOR] & CHECKSUM  # as the writer writes it
    content = zstandard.ZstdDecompressor().decompress(frame)
    new = reframe(frame, content)
    assert zstandard.ZstdDecompressor().decompress(new) == content
    # The only clear column of a schema without encrypted columns: the
    # padding after its chunk takes a longer frame.
    data[at + 2:at + 10] = (9 + 4 + 13 + len(new)).to_bytes(8, "little")
    struct.pack_into("<I", data, entry + 8, len(new))
    data[entry + 13:entry + 13 + len(new)] = new
    path.write_bytes(bytes(data))
    with open_reader(str(path)) as r:
        with pytest.raises(RuntimeError, match=CORRUPT_FRAME):
            r.query()
