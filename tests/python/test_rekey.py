"""Key rotation: yalm.rekey and `yalm rekey` rewrite a file for a new key
pair. The output reads back as the input under the new key only, keeps the
input's layout, clear chunks and statistics byte for byte, and has every page
encapsulated afresh under a new file UUID; the input is never changed, and a
damaged input or a wrong key leaves no output."""

import contextlib
import io
import os

import pytest

import yalm
from layout import CHUNK_PREFIX, HEADER, PAGE_HEADER, RG_HEADER, RUN_PREFIX
from messages import TAMPERED

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
from test_oracle import YalmFile  # noqa: E402  (the independent reader)
from yalm import cli  # noqa: E402

NAMES = ["id", "name", "ssn", "code"]
TYPES = ["int32", "string", "string", "string"]
PQC = ["ssn", "code"]
# Around the page boundary (4096 rows per page), an empty group, one row.
GROUP_SIZES = [4097, 0, 1, 300]


def batch(rows, start):
    return {
        "id": [None if (start + r) % 11 == 0 else start + r for r in range(rows)],
        "name": [None if (start + r) % 13 == 0 else f"name {start + r}" for r in range(rows)],
        "ssn": [None if (start + r) % 7 == 0 else f"ssn-{start + r:09d}" for r in range(rows)],
        "code": [f"c{(start + r) % 97}" for r in range(rows)],
    }


@pytest.fixture(scope="module")
def new_keys():
    return yalm.keygen() + (yalm.generate_key_id(),)


@pytest.fixture
def source(tmp_path, public_key, key_id):
    """The input: encrypted columns of two widths, missing values in clear
    and encrypted columns, four row groups."""
    path = str(tmp_path / "in.yalm")
    with yalm.Writer(path, NAMES, TYPES, PQC, public_key, key_id, pqc_widths={"code": 16},
                     nullable=["id", "name", "ssn"]) as w:
        start = 0
        for rows in GROUP_SIZES:
            w.write_batch(batch(rows, start), rows)
            start += rows
    return path


def contents(path, secret_key):
    with yalm.Reader(path) as r:
        r.set_secret_key(secret_key)
        return r.query()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def entries(directory):
    return sorted(os.listdir(directory))


def test_rekey_reads_back_under_the_new_key_only(source, tmp_path, secret_key, new_keys):
    new_pk, new_sk, new_kid = new_keys
    before = read_bytes(source)
    out = str(tmp_path / "out.yalm")
    yalm.rekey(source, out, secret_key=secret_key, public_key=new_pk, key_id=new_kid)

    assert read_bytes(source) == before
    assert contents(out, new_sk) == contents(source, secret_key)
    assert contents(out, new_sk)["ssn"][:8] == [None] + [f"ssn-{i:09d}" for i in range(1, 7)] + [None]
    with yalm.Reader(out) as r:
        assert r.info()["key_id"] == new_kid.hex()
        r.set_secret_key(secret_key)
        with pytest.raises(RuntimeError, match=TAMPERED):
            r.query(columns=["ssn"])
    assert entries(tmp_path) == ["in.yalm", "out.yalm"]


def test_rekey_keeps_the_layout_and_seals_every_page_afresh(source, tmp_path, secret_key, new_keys):
    new_pk, new_sk, new_kid = new_keys
    out = str(tmp_path / "out.yalm")
    yalm.rekey(source, out, secret_key=secret_key, public_key=new_pk, key_id=new_kid)
    old, new = read_bytes(source), read_bytes(out)
    a, b = YalmFile(old, skip_after_chunks=True), YalmFile(new, skip_after_chunks=True)

    # Same size and places for everything; a new UUID and key ID.
    assert len(new) == len(old)
    assert b.offsets == a.offsets and b.stats == a.stats and b.columns == a.columns
    assert b.uuid != a.uuid and b.key_id == new_kid
    assert HEADER.unpack_from(new)[1:3] == HEADER.unpack_from(old)[1:3]
    for _, _, start, s1, s2 in a.offsets:
        assert RG_HEADER.unpack_from(new, start) == RG_HEADER.unpack_from(old, start)
    # The clear chunks byte for byte (and so their values).
    assert b.values == a.values
    for (_, _, _, s1, s2), presence in zip(a.offsets, a.after_chunks):
        clear_end = s2 - RG_HEADER.unpack_from(old, s1 - RG_HEADER.size)[4] - len(presence)
        assert new[s1:clear_end] == old[s1:clear_end]
    # Presence chunks where the input has them, sealed again.
    assert [len(p) for p in b.after_chunks] == [len(p) for p in a.after_chunks] == [
        CHUNK_PREFIX.size + (512 + 16) + (1 + 16), 0, 0, CHUNK_PREFIX.size + (38 + 16)]
    for p, q in zip(a.after_chunks, b.after_chunks):
        if p:
            assert q[: CHUNK_PREFIX.size] == p[: CHUNK_PREFIX.size] and q[CHUNK_PREFIX.size :] != p[CHUNK_PREFIX.size :]
    # Every page has its own new encapsulation.
    old_kem = {e[4] for e in a.manifest}
    new_kem = {e[4] for e in b.manifest}
    assert len(new_kem) == len(b.manifest) == len(a.manifest) == 8 and not old_kem & new_kem
    assert [e[1:4] for e in b.manifest] == [e[1:4] for e in a.manifest]
    assert [e[0] for e in b.manifest] == [e[0] for e in a.manifest]
    assert len(new) - b.manifest[0][0] == len(old) - a.manifest[0][0]
    # Decrypted independently: the same padded plaintext slots, under the
    # new key alone.
    want = a.decrypt_all(secret_key)
    assert b.decrypt_all(new_sk) == want
    assert b.plain_slots == a.plain_slots


def test_rekey_copies_the_version_of_the_input(source, tmp_path, secret_key, new_keys):
    # Readers ignore the minor version; the copy keeps whatever it says.
    data = bytearray(read_bytes(source))
    data[6:8] = (9).to_bytes(2, "little")
    with open(source, "wb") as f:
        f.write(data)
    out = str(tmp_path / "out.yalm")
    yalm.rekey(source, out, secret_key=secret_key, public_key=new_keys[0], key_id=new_keys[2])
    assert HEADER.unpack_from(read_bytes(out))[1:3] == (1, 9)


def first_slot(data):
    """Offset of the first value slot of column "ssn" in row group 0."""
    f = YalmFile(bytes(data), skip_after_chunks=True)
    return f.offsets[0][4] + RUN_PREFIX.size + PAGE_HEADER.size


def presence_chunk(data, group):
    """Offset of the (one) presence chunk of a row group."""
    f = YalmFile(bytes(data), skip_after_chunks=True)
    start, s2 = f.offsets[group][2], f.offsets[group][4]
    padding = RG_HEADER.unpack_from(data, start)[4]
    return s2 - padding - len(f.after_chunks[group])


DAMAGE = {
    "a value's ciphertext": lambda data: first_slot(data) + 3,
    "a value's tag": lambda data: first_slot(data) + 256 + 5,
    "a presence message": lambda data: presence_chunk(data, 3) + CHUNK_PREFIX.size + 2,
    "a KEM ciphertext": lambda data: YalmFile(bytes(data), skip_after_chunks=True).manifest[-1][0] + 20,
}


@pytest.mark.parametrize("where", DAMAGE, ids=list(DAMAGE))
def test_damaged_input_is_refused_and_leaves_no_output(source, tmp_path, secret_key, new_keys, where):
    data = bytearray(read_bytes(source))
    data[DAMAGE[where](data)] ^= 0x40
    with open(source, "wb") as f:
        f.write(data)
    out = tmp_path / "out.yalm"
    out.write_bytes(b"an older file")
    with pytest.raises(RuntimeError, match=TAMPERED):
        yalm.rekey(source, out, secret_key=secret_key, public_key=new_keys[0], key_id=new_keys[2])
    assert read_bytes(source) == bytes(data)
    assert out.read_bytes() == b"an older file"
    assert entries(tmp_path) == ["in.yalm", "out.yalm"]


def test_wrong_secret_key_is_refused(source, tmp_path, secret_key, key_id, new_keys):
    new_pk, new_sk, new_kid = new_keys
    out = str(tmp_path / "out.yalm")
    # Its key ID known: refused before anything is read or written.
    with pytest.raises(ValueError, match=f"written for key ID {key_id.hex()} but the secret key given is key ID "
                                         f"{new_kid.hex()}"):
        yalm.rekey(source, out, secret_key=new_sk, secret_key_id=new_kid, public_key=new_pk, key_id=new_kid)
    # Unknown: the first page does not decrypt.
    with pytest.raises(RuntimeError, match=TAMPERED):
        yalm.rekey(source, out, secret_key=new_sk, public_key=new_pk, key_id=new_kid)
    assert entries(tmp_path) == ["in.yalm"]


@pytest.mark.parametrize("link", ["same path", "symbolic link", "hard link", "relative path"])
def test_output_onto_the_input_is_refused(source, tmp_path, secret_key, new_keys, link, monkeypatch):
    before = read_bytes(source)
    out = source
    if link == "symbolic link":
        out = str(tmp_path / "link.yalm")
        os.symlink(source, out)
    elif link == "hard link":
        out = str(tmp_path / "link.yalm")
        os.link(source, out)
    elif link == "relative path":
        monkeypatch.chdir(tmp_path)
        out = "./in.yalm"
    with pytest.raises(ValueError, match="this is the input file"):
        yalm.rekey(source, out, secret_key=secret_key, public_key=new_keys[0], key_id=new_keys[2])
    assert read_bytes(source) == before
    # The compiled function refuses it too, before the file is opened for writing.
    with pytest.raises(RuntimeError, match="^Rekey output is the input file$"):
        yalm.yalm._rekey(source, out, secret_key, new_keys[0], new_keys[2])
    assert read_bytes(source) == before


def test_key_files_and_the_command_line(source, tmp_path, secret_key, key_pair, key_id, new_keys):
    new_pk, new_sk, new_kid = new_keys
    old_dir = yalm.save_keypair(tmp_path / "old", *key_pair, key_id)
    new_dir = yalm.save_keypair(tmp_path / "new", new_pk, new_sk, new_kid)
    out = str(tmp_path / "out.yalm")

    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = cli.main(["rekey", source, out, "--secret-key", str(tmp_path / "old"),
                           "--public-key", new_dir.public_key])
    assert (status, stderr.getvalue()) == (0, "")
    assert stdout.getvalue() == f"rekeyed {source} to {out} for key ID {new_kid.hex()}\n"
    assert contents(out, new_sk) == contents(source, secret_key)
    with yalm.Reader(out) as r:
        assert r.info()["key_id"] == new_kid.hex()

    # The output, rotated back through the Python function with key files:
    # the key_id file beside the secret key is checked against the file.
    back = str(tmp_path / "back.yalm")
    with pytest.raises(ValueError, match="written for key ID"):
        yalm.rekey(out, back, secret_key=old_dir.secret_key, public_key=old_dir.public_key)
    yalm.rekey(out, back, secret_key=new_dir.secret_key, public_key=str(tmp_path / "old"))
    assert contents(back, secret_key) == contents(source, secret_key)

    stderr = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(stderr):
        status = cli.main(["rekey", out, str(tmp_path / "x.yalm"), "--secret-key", old_dir.secret_key,
                           "--public-key", new_dir.public_key])
    assert status == 1 and "this file was written for key ID" in stderr.getvalue()
    assert not os.path.exists(tmp_path / "x.yalm")


def test_rekey_benchmark_runs_and_checks_its_output(tmp_path):
    import json
    import subprocess
    import sys

    script = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "rekey_bench.py")
    out = tmp_path / "rekey.json"
    proc = subprocess.run([sys.executable, script, "--quick", "--json", str(out), "--workdir", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    report = json.loads(out.read_text())
    assert report["errors"] == [] and report["rekey"]["check"]["rows"] == report["config"]["rows"]
    # Figures are the benchmark's own report, not judged here.
    assert report["time_ratio"] > 0 and "memory_target_met" in report
    assert os.listdir(tmp_path) == ["rekey.json"]  # its work directory removed
