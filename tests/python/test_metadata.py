"""The file's metadata: user metadata, Arrow schema and field metadata,
pandas attrs and index written with a table and given back by the Reader,
the command line's inspect, and damaged metadata blocks refused."""

import json
import os
import struct
import subprocess
import sys

import pytest

import yalm
from layout import KEY_REF, METADATA_HEADER, SCHEMA_OFFSET
from messages import corrupt

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")

WRITER = {"library": "yalm-pqc", "version": yalm.__version__}


@pytest.fixture
def write(path, public_key, key_id):
    def write_(data, pqc=(), **options):
        yalm.write_table(path, data, pqc, public_key=public_key, key_id=key_id, durable=False, **options)
        return path

    return write_


def test_user_metadata_round_trips_and_nothing_recorded_means_no_block(write, open_reader):
    frame = pd.DataFrame({"id": [1, 2], "ssn": ["a", "b"]})
    plain = open_reader(write(frame, ["ssn"]))
    assert plain._metadata_payload() is None and plain.info()["sizes"]["metadata"] == 0
    assert plain.metadata.is_empty() and plain.metadata == yalm.FileMetadata()

    user = {"owner": "ops", "tags": ["a", 1, 2.5, None, True], "nested": {"k": "\u00e9"}}
    r = open_reader(write(frame, ["ssn"], metadata=user))
    assert r.metadata.user == user and r.metadata.writer == WRITER
    assert not r.metadata.is_empty()
    assert r.to_pandas().to_dict("list") == frame.to_dict("list")
    # The payload is canonical JSON.
    assert r._metadata_payload() == json.dumps({"user": user, "writer": WRITER}, sort_keys=True,
                                               separators=(",", ":"), ensure_ascii=False).encode()


@pytest.mark.parametrize("metadata, message", [
    (["not", "a", "dict"], "metadata must be a dict, not list"),
    ({"s": {1, 2}}, "JSON values"),
    ({"nan": float("nan")}, "JSON values"),
    ({1: "int key"}, "JSON values"),
    ({"t": (1, 2)}, "does not read back equal"),
])
def test_metadata_json_cannot_hold_is_refused_before_the_file_is_made(write, path, metadata, message):
    with pytest.raises(TypeError, match=message):
        write(pd.DataFrame({"x": [1]}), metadata=metadata)
    assert not os.path.exists(path)


def test_arrow_schema_and_field_metadata_round_trip_without_reading_rows(write, open_reader):
    table = pa.table({"id": pa.array([1, 2], pa.int64()), "ssn": ["a", None]})
    schema = pa.schema([table.schema.field("id").with_metadata({"unit": "count"}), table.schema.field("ssn")],
                       metadata={b"source": b"survey \xc3\xa9", "k": "v"})
    path = write(table.cast(schema), ["ssn"])
    back = open_reader(path).to_arrow()
    assert back.schema.metadata == {b"source": "survey \u00e9".encode(), b"k": b"v"}
    assert back.schema.field("id").metadata == {b"unit": b"count"} and back.schema.field("ssn").metadata is None
    assert back.column("ssn").to_pylist() == ["a", None]
    # The schema alone: no key, no rows read, the same as to_arrow() gives.
    keyless = open_reader(path, with_key=False)
    assert keyless.arrow_schema().equals(back.schema, check_metadata=True)
    assert keyless._last_scan()["values_decrypted"] == 0
    assert open_reader(path).to_arrow(columns=["ssn"]).schema.metadata == back.schema.metadata
    assert keyless.metadata.columns == {"id": {"metadata": {"unit": "count"}}}


def test_arrow_metadata_that_is_not_text_is_refused(write):
    table = pa.table({"x": [1]}).replace_schema_metadata({b"k": b"\xff"})
    with pytest.raises(ValueError, match="schema metadata value b'\\\\xff' is not UTF-8"):
        write(table)


@pytest.mark.parametrize("index", [
    pd.Index([10, 20, 30], name="key"),
    pd.Index(["x", "y", "z"]),  # unnamed, not the default one
    pd.RangeIndex(5, 8, name="r"),
    pd.MultiIndex.from_arrays([[1, 1, 2], ["a", "b", "a"]], names=["n", None]),
], ids=["named", "unnamed", "named-range", "multi"])
def test_pandas_attrs_and_index_round_trip(write, open_reader, index):
    frame = pd.DataFrame({"v": [1.5, 2.5, 3.5], "ssn": ["p", "q", "r"]}, index=index)
    frame.attrs = {"title": "readings", "scale": [1, 2]}
    r = open_reader(write(frame, ["ssn"]))
    back = r.to_pandas()
    pd.testing.assert_frame_equal(back, frame, check_index_type=False)
    assert back.attrs == frame.attrs
    assert r.metadata.pandas["attrs"] == frame.attrs
    # Filtered rows keep their own index values.
    assert r.to_pandas(filters=[("v", ">", 2)]).index.equals(index[1:])


def test_default_index_is_not_stored(write, open_reader):
    frame = pd.DataFrame({"v": [1, 2]})
    frame.attrs = {"a": 1}
    r = open_reader(write(frame))
    assert [c["name"] for c in r.schema()] == ["v"] and r.metadata.pandas == {"attrs": {"a": 1}}


def test_inspect_shows_the_metadata(write, key_id):
    table = pa.table({"x": [1]}).replace_schema_metadata({"origin": "lab"})
    path = write(table, metadata={"owner": "ops"})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def inspect(*extra):
        out = subprocess.run([sys.executable, "-m", "yalm", "inspect", path, *extra], capture_output=True,
                             text=True, timeout=120, env=env)
        assert out.returncode == 0, out.stderr
        return out.stdout

    info = json.loads(inspect("--format", "json"))
    assert info["metadata"] == {"schema_metadata": {"origin": "lab"}, "user": {"owner": "ops"}, "writer": WRITER}
    text = inspect()
    assert ["user", '{"owner":"ops"}'] in [line.split() for line in text.splitlines()]
    assert any(line.split()[:1] == ["metadata"] and line.split()[-1].isdigit() for line in text.splitlines())


def _block_at(data):
    """Where the metadata block starts and the key reference block's
    metadata_len field (the schema block parsed from its column count)."""
    (count,) = struct.unpack_from("<H", data, SCHEMA_OFFSET)
    pos = SCHEMA_OFFSET + 2
    for _ in range(count):
        pos += 1 + data[pos] + 7
    return pos + KEY_REF.size, pos + KEY_REF.size - 8


@pytest.mark.parametrize("damage, message", [
    (lambda d, at, field: d.__setitem__(at + METADATA_HEADER.size + 2, ord("?")),
     "metadata block CRC32 mismatch"),
    (lambda d, at, field: struct.pack_into("<Q", d, field, len(d)),
     "metadata block extends past end of file"),
    (lambda d, at, field: d.__setitem__(at, 0), "metadata block magic wrong"),
    (lambda d, at, field: struct.pack_into("<Q", d, at + 8, 1),
     "metadata block length does not match where the row groups start"),
])
def test_a_damaged_block_is_refused_on_opening(write, damage, message):
    # The core's checks, through the module as CorruptFileError.
    path = write(pd.DataFrame({"x": [1]}), metadata={"k": "v"})
    with open(path, "rb") as f:
        data = bytearray(f.read())
    damage(data, *_block_at(data))
    with open(path, "wb") as f:
        f.write(data)
    with pytest.raises(yalm.CorruptFileError, match=corrupt(message)):
        yalm.Reader(path)


@pytest.mark.parametrize("payload", [b'{"user":[1,2]}', b"[1, 2, 3, 4, 5, 6]", b'{"a":1', b'"\xff\xfe\xfd\xfc\xfb"'])
def test_a_payload_that_is_not_a_json_object_is_refused_when_read(path, public_key, key_id, payload):
    w = yalm.yalm.Writer(path, ["x"], ["int32"], [], public_key, key_id, _metadata=payload)
    w.write_batch({"x": [1]}, 1)
    w.close()
    r = yalm.Reader(path)
    # The columns' logical types live in the payload: no read goes on
    # without them.
    with pytest.raises(yalm.CorruptFileError, match=corrupt("metadata block payload is not a JSON object")):
        r.metadata
    for read in (r.query, r.to_pandas, r.to_arrow):
        with pytest.raises(yalm.CorruptFileError):
            read()
