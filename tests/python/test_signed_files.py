"""Signed files: the signature block before the footer, built and checked
here from its description alone (struct, hashlib and dilithium-py, an
independent FIPS 204 implementation): files signed by yalm verify there and
files signed there are accepted here; a reader of the layout before
signatures (the oracle) reads signed files; any change of a byte of a signed
file, and removing its signature, is refused when a verify key is given;
the key files and the command line."""

import contextlib
import hashlib
import io
import os
import random
import stat
import struct
import zlib

import pytest
from dilithium_py.ml_dsa import ML_DSA_65

import yalm
from layout import FOOTER
from test_oracle import NAMES, PQC, TYPES, YalmFile, as_stored, batch, by_name

ext = getattr(yalm, "yalm", yalm)  # the compiled module in both setups

# The signature block: magic, algorithm, signer key ID, signature length,
# reserved; then the signature value. Before it, the digest table and its
# trailer: magic, digest algorithm, log2 of the block size, reserved, the
# bytes covered (where the table starts), the digest count, reserved.
SIG_FIELDS = struct.Struct("<4sI16sII")
TRAILER = struct.Struct("<4sBBHQII")
SIG_LEN = 3309
BLOCK_LEN = SIG_FIELDS.size + SIG_LEN
DIGEST_LEN = 32
SIGNED_FLAG = 0x0001  # in the footer's last field
PREFIX = b"yalm signed file v2"
CONTEXT = b"yalm-file-signature"
FLAGS_AT, CRC_AT = 38, 34  # in the footer
BLOCK_LOG2 = 13  # the writer's block size for files below 8 GiB

NOT_SIGNED = "File is not signed \u2014 a verify key was given, so a signed file is required"
BAD_SIGNATURE = "Signature does not verify \u2014 the file was altered after signing"
CHANGED = "Signed file changed after it was verified \u2014 a block does not match its signed digest"
MISPLACED = "Corrupt file: signature block not where the tables end"


def key_id_of(verify_key):
    return hashlib.shake_256(verify_key).digest(16)


def value_at(data):
    """Where the signature value starts."""
    return len(data) - FOOTER.size - BLOCK_LEN + SIG_FIELDS.size


def trailer_of(data):
    return TRAILER.unpack_from(data, len(data) - FOOTER.size - BLOCK_LEN - TRAILER.size)


def table_at(data):
    """Where the digest table starts: everything before it is covered."""
    return trailer_of(data)[4]


def digests_of(covered, log2):
    size = 1 << log2
    return b"".join(hashlib.new("sha512_256", covered[i:i + size]).digest() for i in range(0, len(covered), size))


def message_of(data):
    at = value_at(data)
    return PREFIX + hashlib.sha512(data[table_at(data):at] + data[at + SIG_LEN:]).digest()


def with_footer_flags(data, flags):
    """`data` with the footer's flags set to `flags` and its CRC made right."""
    footer = bytearray(data[-FOOTER.size:])
    footer[FLAGS_AT:FLAGS_AT + 2] = struct.pack("<H", flags)
    footer[CRC_AT:CRC_AT + 4] = bytes(4)
    footer[CRC_AT:CRC_AT + 4] = struct.pack("<I", zlib.crc32(bytes(footer)))
    return data[:-FOOTER.size] + bytes(footer)


def sign_here_by_hand(unsigned, verify_key, sign, log2=BLOCK_LOG2):
    """An unsigned file made signed as the format describes it: the digest
    table, its trailer and the block inserted before the footer, the footer
    flag set, and the value `sign` returns for the message put in."""
    covered = unsigned[:-FOOTER.size]
    digests = digests_of(covered, log2)
    trailer = TRAILER.pack(b"DGST", 1, log2, 0, len(covered), len(digests) // DIGEST_LEN, 0)
    fields = SIG_FIELDS.pack(b"SIGN", 2, key_id_of(verify_key), SIG_LEN, 0)
    data = with_footer_flags(covered + digests + trailer + fields + bytes(SIG_LEN) + unsigned[-FOOTER.size:],
                             SIGNED_FLAG)
    at = value_at(data)
    return data[:at] + sign(message_of(data)) + data[at + SIG_LEN:]


def write(path, public_key, batches, signing_key=None, key_id=bytes(range(16))):
    expected = {name: [] for name in NAMES}
    with yalm.Writer(str(path), NAMES, TYPES, PQC, public_key, key_id, signing_key=signing_key) as w:
        for n, start in batches:
            b = batch(n, start)
            w.write_batch(b, n)
            for name in NAMES:
                expected[name] += b[name]
    return expected


@pytest.fixture(scope="module")
def signer():
    return ext._mldsa_keygen()


@pytest.fixture(scope="module")
def files(tmp_path_factory, key_pair, signer):
    """A small signed file, the same rows unsigned, and a larger signed file."""
    d = tmp_path_factory.mktemp("signed")
    small = [(5, 0)]
    write(d / "small.yalm", key_pair[0], small, signer[1])
    write(d / "unsigned.yalm", key_pair[0], small)
    expected = write(d / "large.yalm", key_pair[0], [(4097, 0), (0, 4097), (5, 4097)], signer[1])
    return d, expected


def reader(path, secret_key, **kwargs):
    r = yalm.Reader(str(path), **kwargs)
    r.set_secret_key(secret_key)
    return r


def test_signed_file_verifies_there_and_reads_as_before(files, key_pair, signer):
    d, expected = files
    vk, _ = signer
    data = (d / "large.yalm").read_bytes()

    # The layout before signatures reads it: the block is only stepped over.
    f = YalmFile(data, skip_before_footer=True)
    assert f.decrypt_all(key_pair[1]) == as_stored(expected)
    assert FOOTER.unpack_from(data, len(data) - FOOTER.size)[-1] == SIGNED_FLAG
    assert SIG_FIELDS.unpack_from(f.before_footer, len(f.before_footer) - BLOCK_LEN) == \
        (b"SIGN", 2, key_id_of(vk), SIG_LEN, 0)
    # The table covers every byte before it, block by block, and starts where
    # the statistics end.
    covered = table_at(data)
    count = -(-covered // (1 << BLOCK_LOG2))
    assert count > 1
    assert trailer_of(data) == (b"DGST", 1, BLOCK_LOG2, 0, covered, count, 0)
    assert len(f.before_footer) == count * DIGEST_LEN + TRAILER.size + BLOCK_LEN
    assert f.before_footer[:count * DIGEST_LEN] == digests_of(data[:covered], BLOCK_LOG2)

    # The signature is FIPS 204 ML-DSA-65 over prefix + SHA-512, under our
    # context string and no other.
    at = value_at(data)
    signature = data[at:at + SIG_LEN]
    assert ML_DSA_65.verify(vk, message_of(data), signature, ctx=CONTEXT)
    assert not ML_DSA_65.verify(vk, message_of(data), signature)

    r = reader(d / "large.yalm", key_pair[1], verify_key=vk)
    assert r.query() == by_name(as_stored(expected))
    assert r.info()["signature"] == {"algorithm": "ML-DSA-65", "key_id": key_id_of(vk).hex()}

    # Unsigned: no block, no flag, and a signed file reads the same without
    # a verify key.
    unsigned = (d / "unsigned.yalm").read_bytes()
    YalmFile(unsigned)
    blocks = -(-(len(unsigned) - FOOTER.size) // (1 << BLOCK_LOG2))
    assert len(unsigned) + blocks * DIGEST_LEN + TRAILER.size + BLOCK_LEN == len((d / "small.yalm").read_bytes())
    assert FOOTER.unpack_from(unsigned, len(unsigned) - FOOTER.size)[-1] == 0
    assert yalm.Reader(str(d / "unsigned.yalm")).info()["signature"] is None
    assert reader(d / "small.yalm", key_pair[1]).query() == reader(d / "unsigned.yalm", key_pair[1]).query()


def test_file_signed_there_is_accepted_here(tmp_path, files, key_pair):
    d, _ = files
    vk, sk = ML_DSA_65.keygen()
    unsigned = (d / "unsigned.yalm").read_bytes()
    # Blocks of the least size a reader takes and of the writer's size.
    for deterministic, log2 in [(False, BLOCK_LOG2), (True, 9)]:
        path = tmp_path / "theirs.yalm"
        path.write_bytes(sign_here_by_hand(unsigned, vk, lambda m: ML_DSA_65.sign(
            sk, m, ctx=CONTEXT, deterministic=deterministic), log2))
        r = reader(path, key_pair[1], verify_key=vk)
        assert r.query() == reader(d / "unsigned.yalm", key_pair[1]).query()
        r._check_every_block()
        r.close()

    # Their signature under another context string is no signature here.
    path.write_bytes(sign_here_by_hand(unsigned, vk, lambda m: ML_DSA_65.sign(sk, m)))
    with pytest.raises(RuntimeError, match=BAD_SIGNATURE):
        yalm.Reader(str(path), verify_key=vk)

    # yalm signs with their signing key as well, and they accept it.
    path = tmp_path / "ours.yalm"
    write(path, key_pair[0], [(3, 0)], signing_key=sk)
    data = path.read_bytes()
    assert ML_DSA_65.verify(vk, message_of(data), data[value_at(data):value_at(data) + SIG_LEN], ctx=CONTEXT)
    yalm.Reader(str(path), verify_key=vk).close()


def refused(path, verify_key):
    """The error opening `path` with `verify_key` and checking every block
    raises, or None."""
    try:
        with yalm.Reader(str(path), verify_key=verify_key) as r:
            if verify_key is not None:
                r._check_every_block()
    except RuntimeError as e:
        return str(e)
    return None


def test_every_byte_change_is_refused(tmp_path, files, signer):
    d, _ = files
    vk, _ = signer
    rng = random.Random(204)
    for name, sample in [("small.yalm", None), ("large.yalm", 200)]:
        data = (d / name).read_bytes()
        path = tmp_path / name
        path.write_bytes(data)
        assert refused(path, vk) is None
        # Every byte of the small file, which has one of each structure; a
        # sample of the large one, which is read whole at every try.
        where = range(len(data)) if sample is None else rng.sample(range(len(data)), sample)
        accepted = []
        fd = os.open(path, os.O_RDWR)
        try:
            for i in where:
                os.pwrite(fd, bytes([data[i] ^ (1 + i % 255)]), i)
                if refused(path, vk) is None:
                    accepted.append(i)
                os.pwrite(fd, data[i:i + 1], i)
        finally:
            os.close(fd)
        assert accepted == [], f"{name}: changed bytes accepted at {accepted[:10]}"


def test_bytes_changed_after_the_check_are_never_returned(tmp_path, files, key_pair, signer):
    """A reader that verified the file answers from signed bytes only: a
    byte changed in place after the check is refused when a query reads its
    block, or the answer is the one the signed file gives."""
    d, _ = files
    vk, _ = signer
    data = (d / "large.yalm").read_bytes()
    path = tmp_path / "large.yalm"
    path.write_bytes(data)
    with reader(path, key_pair[1], verify_key=vk) as r:
        expected = r.query()
    changed = set()
    for i in random.Random(12).sample(range(len(data)), 150):
        with reader(path, key_pair[1], verify_key=vk) as r:
            fd = os.open(path, os.O_RDWR)
            try:
                os.pwrite(fd, bytes([data[i] ^ 0x21]), i)
                try:
                    got = r.query()
                except RuntimeError as e:
                    assert str(e) == CHANGED, (i, str(e))
                    changed.add(i)
                else:
                    assert got == expected, i
            finally:
                os.pwrite(fd, data[i:i + 1], i)
                os.close(fd)
    # Every byte before the table is in a block the full query reads.
    assert changed == {i for i in changed if i < table_at(data)} and changed


def test_tampered_signatures(tmp_path, files, key_pair, signer):
    d, _ = files
    vk, _ = signer
    signed = (d / "small.yalm").read_bytes()
    unsigned = (d / "unsigned.yalm").read_bytes()
    without_block = signed[:table_at(signed)] + signed[-FOOTER.size:]
    cases = [
        # (file, error without a verify key, error with it)
        ("block removed, flag cleared", with_footer_flags(without_block, 0), None, NOT_SIGNED),
        ("flag cleared, block left", with_footer_flags(signed, 0), None, NOT_SIGNED),
        ("flag set on an unsigned file", with_footer_flags(unsigned, SIGNED_FLAG), MISPLACED, MISPLACED),
        ("block removed, flag left", with_footer_flags(without_block, SIGNED_FLAG), MISPLACED, MISPLACED),
        ("block magic", signed[:value_at(signed) - SIG_FIELDS.size] + b"SIGX" +
         signed[value_at(signed) - SIG_FIELDS.size + 4:], "Invalid signature block magic", None),
    ]
    for name, data, plain_error, verify_error in cases:
        path = tmp_path / "t.yalm"
        path.write_bytes(data)
        assert refused(path, None) == plain_error, name
        assert refused(path, vk) == (verify_error or plain_error), name
        if plain_error is None:
            # Still readable as an unsigned file, with every value.
            assert reader(path, key_pair[1]).query() == reader(d / "unsigned.yalm", key_pair[1]).query()


def test_wrong_verify_key_names_both_key_ids(files):
    d, _ = files
    other, _ = ext._mldsa_keygen()
    signer_id = yalm.Reader(str(d / "small.yalm")).info()["signature"]["key_id"]
    with pytest.raises(RuntimeError) as info:
        yalm.Reader(str(d / "small.yalm"), verify_key=other)
    assert str(info.value) == (f"File signed by key ID {signer_id}, not by the verify key given "
                               f"(key ID {key_id_of(other).hex()})")


def test_key_files(tmp_path):
    files = yalm.save_keypair(tmp_path / "k", sign=True)
    assert os.path.basename(files.verify_key) == "verify.key"
    assert stat.S_IMODE(os.stat(files.signing_key).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(files.verify_key).st_mode) == 0o644
    vk, sk = yalm.load_verify_key(tmp_path / "k"), yalm.load_signing_key(files.signing_key)
    assert ML_DSA_65.pk_from_sk(sk) == vk
    # Never overwritten: a second save leaves the first pair as it was.
    with pytest.raises(FileExistsError):
        yalm.save_keypair(tmp_path / "k", sign=True)
    assert yalm.load_signing_key(tmp_path / "k") == sk
    # Without sign=True there are no signing keys.
    plain = yalm.save_keypair(tmp_path / "plain")
    assert (plain.verify_key, plain.signing_key) == (None, None)
    assert sorted(os.listdir(tmp_path / "plain")) == ["key_id", "public.key", "secret.key"]
    with pytest.raises(ValueError, match="is not an ML-DSA-65 signing key"):
        yalm.load_signing_key(plain.secret_key)
    os.chmod(files.signing_key, 0o640)
    with pytest.warns(UserWarning, match="can be read by others"):
        yalm.load_signing_key(files.signing_key)


def run_cli(*argv):
    from yalm import cli

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main([str(a) for a in argv])
    return status, out.getvalue(), err.getvalue()


def test_command_line(tmp_path):
    pd = pytest.importorskip("pandas")
    keys = tmp_path / "keys"
    status, out, _ = run_cli("keygen", "--sign", keys)
    assert status == 0 and "signing key" in out
    signer_id = key_id_of(yalm.load_verify_key(keys)).hex()
    assert signer_id in out
    pd.DataFrame({"id": [1, 2], "ssn": ["a", "b"]}).to_csv(tmp_path / "in.csv", index=False)
    for name, sign in [("signed.yalm", ["--sign-key", keys / "signing.key"]), ("plain.yalm", [])]:
        assert run_cli("import", tmp_path / "in.csv", tmp_path / name, "--public-key", keys, "--encrypt", "ssn",
                       *sign)[0] == 0

    status, out, err = run_cli("verify", tmp_path / "signed.yalm", "--verify-key", keys)
    assert (status, err) == (0, "")
    assert out == f"{tmp_path / 'signed.yalm'}: signature verified (ML-DSA-65, key ID {signer_id})\n"
    assert f"signed by   {signer_id}" in run_cli("inspect", tmp_path / "signed.yalm")[1]
    assert "signed by" not in run_cli("inspect", tmp_path / "plain.yalm")[1]

    other = tmp_path / "other"
    yalm.save_keypair(other, sign=True)
    for file, key, error in [("plain.yalm", keys, NOT_SIGNED),
                             ("signed.yalm", other, f"File signed by key ID {signer_id}, not by the verify key")]:
        status, out, err = run_cli("verify", tmp_path / file, "--verify-key", key)
        assert (status, out) == (1, "")
        assert err.startswith(f"yalm verify: error: {error}")
