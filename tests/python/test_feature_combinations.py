"""The features together: rekey and recover of each kind of file (plain,
compressed, signed, compressed and signed, with missing encrypted values),
the signing of their output, and the signature of a compressed file checked
byte by byte."""

import os
import random

import pytest

import yalm
from layout import HEADER, RG_HEADER

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
from test_oracle import YalmFile  # noqa: E402  (the independent reader)
from yalm import _files, cli  # noqa: E402

ext = yalm.yalm
NAMES = ["id", "name", "ssn", "code"]
TYPES = ["int32", "string", "string", "string"]
PQC = ["ssn", "code"]
# Across a page boundary (4096 rows a page), an empty group, a short one.
GROUPS = [4097, 0, 5]

# name: (compressed, signed, missing encrypted values)
KINDS = {
    "plain": (False, False, False),
    "compressed": (True, False, False),
    "signed": (False, True, False),
    "compressed+signed": (True, True, False),
    "missing": (False, False, True),
}


def batch(rows, start, missing):
    return {
        "id": [None if (start + r) % 11 == 0 else start + r for r in range(rows)],
        "name": [f"name {(start + r) % 50}" for r in range(rows)],
        "ssn": [None if missing and (start + r) % 7 == 0 else f"ssn-{start + r:09d}" for r in range(rows)],
        "code": [f"c{(start + r) % 97}" for r in range(rows)],
    }


@pytest.fixture(scope="module")
def signer():
    return ext._mldsa_keygen()


@pytest.fixture(scope="module")
def new_keys():
    return yalm.keygen() + (yalm.generate_key_id(),)


def writer(path, kind, public_key, key_id, signer):
    compressed, signed, missing = KINDS[kind]
    return yalm.Writer(str(path), NAMES, TYPES, PQC, public_key, key_id, nullable=["id", "ssn"],
                       pqc_widths={"code": 16}, compression="zstd" if compressed else None,
                       signing_key=signer[1] if signed else None)


def write(path, kind, public_key, key_id, signer, groups=GROUPS):
    """Writes `groups` row groups of `kind`; returns the rows written."""
    expected = {n: [] for n in NAMES}
    with writer(path, kind, public_key, key_id, signer) as w:
        start = 0
        for rows in groups:
            b = batch(rows, start, KINDS[kind][2])
            w.write_batch(b, rows)
            for n in NAMES:
                expected[n] += b[n]
            start += rows
    return expected


def contents(path, secret_key, verify_key=None):
    with yalm.Reader(str(path), verify_key=verify_key) as r:
        r.set_secret_key(secret_key)
        return r.query()


def is_signed(path):
    with yalm.Reader(str(path)) as r:
        return r.info()["signature"] is not None


def major_version(data):
    return HEADER.unpack_from(data)[1]


def clear_chunks(data, signed):
    """The bytes of every row group's clear chunks, as stored."""
    f = YalmFile(data, skip_after_chunks=True, skip_before_footer=signed)
    out = []
    for (_, _, start, s1, s2), after in zip(f.offsets, f.after_chunks):
        padding = RG_HEADER.unpack_from(data, start)[4]
        out.append(data[s1:s2 - padding - len(after)])
    return out


@pytest.mark.parametrize("kind", KINDS)
def test_rekey_of_each_kind(kind, tmp_path, public_key, secret_key, key_id, signer, new_keys):
    compressed, signed, missing = KINDS[kind]
    new_pk, new_sk, new_kid = new_keys
    source, out, resigned = tmp_path / "in.yalm", tmp_path / "out.yalm", tmp_path / "signed.yalm"
    expected = write(source, kind, public_key, key_id, signer)
    yalm.rekey(source, out, secret_key=secret_key, public_key=new_pk, key_id=new_kid)

    got = contents(out, new_sk)
    assert got == expected
    assert (None in got["ssn"]) == missing
    old, new = source.read_bytes(), out.read_bytes()
    # The output is never signed with the input's signature, since its
    # bytes differ; without a signing key it is written unsigned.
    assert not is_signed(out)
    assert major_version(new) == major_version(old) == (2 if compressed else 1)
    assert clear_chunks(new, False) == clear_chunks(old, signed)

    # With a signing key, the output is signed and verifies.
    yalm.rekey(source, resigned, secret_key=secret_key, public_key=new_pk, key_id=new_kid,
               signing_key=signer[1])
    assert contents(resigned, new_sk, verify_key=signer[0]) == expected
    assert clear_chunks(resigned.read_bytes(), True) == clear_chunks(old, signed)


def killed_writer(target, kind, public_key, key_id, signer, groups):
    """The files a writer of `target` leaves when it dies after `groups`:
    its temporary and journal, held by nobody."""
    w = writer(target, kind, public_key, key_id, signer)
    start = 0
    for rows in groups:
        w.write_batch(batch(rows, start, KINDS[kind][2]), rows)
        start += rows
    w._discard()
    w._replacement._close()
    (partial,) = [n for n in os.listdir(os.path.dirname(target)) if n.endswith(_files.TEMPORARY_SUFFIX)]
    # A row group in flight when it died.
    with open(os.path.join(os.path.dirname(target), partial), "ab") as f:
        f.write(b"\x5a" * 3000)


@pytest.mark.parametrize("kind", KINDS)
def test_recover_of_each_kind(kind, tmp_path, public_key, secret_key, key_id, signer):
    compressed, signed, missing = KINDS[kind]
    target = str(tmp_path / "t.yalm")
    complete = write(tmp_path / "whole.yalm", kind, public_key, key_id, signer)
    for sign in (False, True):
        killed_writer(target, kind, public_key, key_id, signer, GROUPS)
        report = yalm.recover(target, overwrite=True, signing_key=signer[1] if sign else None)
        assert (report.row_groups, report.rows, report.dropped_bytes) == (3, sum(GROUPS), 3000)
        assert contents(target, secret_key, verify_key=signer[0] if sign else None) == complete
        assert is_signed(target) == sign
        with open(target, "rb") as f:
            data = f.read()
        assert major_version(data) == (2 if compressed else 1)
        # The independent reader decodes it (compressed chunks included).
        f = YalmFile(data, skip_after_chunks=True, skip_before_footer=sign)
        assert f.values["id"] == complete["id"] and f.values["name"] == complete["name"]


def test_signed_compressed_file_refuses_a_change_of_any_byte(tmp_path, public_key, key_id, signer):
    path = tmp_path / "s.yalm"
    write(path, "compressed+signed", public_key, key_id, signer, groups=[300])
    data = path.read_bytes()
    assert yalm.Reader(str(path), verify_key=signer[0]).info()["version"].startswith("2")
    rng = random.Random(65)
    accepted = []
    fd = os.open(path, os.O_RDWR)
    try:
        for i in rng.sample(range(len(data)), 150):
            os.pwrite(fd, bytes([data[i] ^ (1 + i % 255)]), i)
            try:
                with yalm.Reader(str(path), verify_key=signer[0]) as r:
                    r._check_every_block()
                accepted.append(i)
            except RuntimeError:
                pass
            os.pwrite(fd, data[i:i + 1], i)
    finally:
        os.close(fd)
    assert accepted == []


def test_command_line_signs_or_says_unsigned(tmp_path, public_key, secret_key, key_id, signer, new_keys, capsys):
    keys = tmp_path / "keys"
    files = yalm.save_keypair(keys, sign=True)
    verify = yalm.load_verify_key(keys)
    source = tmp_path / "in.yalm"
    expected = write(source, "compressed+signed", public_key, key_id, signer, groups=[5])
    sk_file = tmp_path / "old" / "secret.key"
    os.makedirs(sk_file.parent)
    sk_file.write_bytes(secret_key)
    os.chmod(sk_file, 0o600)
    new = tmp_path / "new"
    yalm.save_keypair(new)

    def run(*argv):
        assert cli.main(list(map(str, argv))) == 0
        return capsys.readouterr().out

    out = run("rekey", source, tmp_path / "a.yalm", "--secret-key", sk_file, "--public-key", new)
    assert "unsigned" in out and not is_signed(tmp_path / "a.yalm")
    out = run("rekey", source, tmp_path / "b.yalm", "--secret-key", sk_file, "--public-key", new,
              "--sign-key", keys)
    assert "unsigned" not in out
    assert contents(tmp_path / "b.yalm", yalm.load_secret_key(new), verify_key=verify) == expected
    # An unsigned input says nothing of signatures.
    out = run("rekey", tmp_path / "a.yalm", tmp_path / "c.yalm", "--secret-key", new, "--public-key", new)
    assert "unsigned" not in out

    target = tmp_path / "t.yalm"
    for argv, signed in [((), False), (("--sign-key", files.signing_key), True)]:
        killed_writer(str(target), "signed", public_key, key_id, signer, [5])
        out = run("recover", target, "--force", *argv)
        assert ("unsigned" in out) == (not signed) and is_signed(target) == signed
        if signed:
            contents(target, secret_key, verify_key=verify)
