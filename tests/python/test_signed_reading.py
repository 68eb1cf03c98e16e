"""verify_key= on the readers of many files (read_pandas, read_arrow), on
yalm query, and a signing key pair added beside an existing key pair
(save_keypair(DIR, sign=True), yalm keygen --sign DIR)."""

import contextlib
import io
import os
import shutil
import stat

import pytest

import yalm
from test_signed_files import CHANGED, NOT_SIGNED

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

ext = getattr(yalm, "yalm", yalm)
FILES = 3


def key_id_of(verify_key):
    return yalm._signing.verify_key_id(verify_key).hex()


def altered(path):
    """Changes one byte of a value in the first row group: the file still
    opens and reads, only its signature tells."""
    with yalm.Reader(str(path)) as r:
        at = r.info()["row_groups"][0]["offset"] + 64
    data = bytearray(path.read_bytes())
    data[at] ^= 0x01
    path.write_bytes(bytes(data))


@pytest.fixture(scope="module")
def signer():
    return ext._mldsa_keygen()


@pytest.fixture(scope="module")
def signed(tmp_path_factory, key_pair, key_id, signer):
    """FILES signed files of one schema, the frame they hold, and the
    directory of the verify key."""
    d = tmp_path_factory.mktemp("signed-set")
    parts = []
    for f in range(FILES):
        df = pd.DataFrame({"id": pd.array(range(f * 100, f * 100 + 50), dtype="int32"),
                           "ssn": [f"ssn-{f}-{i}" for i in range(50)]})
        yalm.write_table(d / f"part-{f}.yalm", df, ["ssn"], public_key=key_pair[0], key_id=key_id,
                         signing_key=signer[1], row_group_size=20)
        parts.append(df)
    keys = d / "keys"
    yalm.save_keypair(keys, *key_pair, key_id)
    (keys / "verify.key").write_bytes(signer[0])
    return d, pd.concat(parts, ignore_index=True)


@pytest.fixture
def copy(signed, tmp_path):
    """A copy of the signed files to spoil."""
    d, _ = signed
    for f in range(FILES):
        shutil.copy(d / f"part-{f}.yalm", tmp_path / f"part-{f}.yalm")
    return tmp_path


@pytest.mark.parametrize("form", ["bytes", "file", "directory"])
@pytest.mark.parametrize("read", ["read_pandas", "read_arrow"])
def test_signed_files_read_with_every_form_of_the_key(signed, secret_key, signer, form, read):
    d, expected = signed
    key = {"bytes": signer[0], "file": str(d / "keys" / "verify.key"), "directory": d / "keys"}[form]
    got = getattr(yalm, read)(str(d / "part-*.yalm"), secret_key, verify_key=key)
    got = got if read == "read_pandas" else got.to_pandas()
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


def _spoil(case, copy, key_pair, key_id, signer):
    """Makes part-1 of `copy` unsigned, signed by another key pair, or
    altered; returns the message its refusal gives after the path."""
    path = copy / "part-1.yalm"
    if case == "altered":
        altered(path)
        return CHANGED
    other = ext._mldsa_keygen()
    df = pd.DataFrame({"id": pd.array([1], dtype="int32"), "ssn": ["x"]})
    yalm.write_table(path, df, ["ssn"], public_key=key_pair[0], key_id=key_id,
                     signing_key=other[1] if case == "other signer" else None)
    if case == "unsigned":
        return NOT_SIGNED
    return (f"File signed by key ID {key_id_of(other[0])}, not by the verify key given "
            f"(key ID {key_id_of(signer[0])})")


@pytest.mark.parametrize("case", ["unsigned", "other signer", "altered"])
@pytest.mark.parametrize("read", ["read_pandas", "read_arrow"])
def test_one_bad_file_refuses_the_whole_read(copy, key_pair, key_id, signer, case, read, monkeypatch):
    message = _spoil(case, copy, key_pair, key_id, signer)
    # Nothing is converted before every file's signature is checked: an
    # unsigned file or another signer is refused at the first pass; a block
    # changed under a valid signature when it is read.
    converted = []
    if case != "altered":
        monkeypatch.setattr(yalm.frames, "reader_to_pandas", lambda *a, **k: converted.append(1))
        monkeypatch.setattr(yalm.frames, "reader_to_arrow", lambda *a, **k: converted.append(1))
    with pytest.raises(RuntimeError) as info:
        getattr(yalm, read)(str(copy / "part-*.yalm"), key_pair[1], verify_key=signer[0])
    assert str(info.value) == f"{copy / 'part-1.yalm'}: {message}"
    assert converted == []


@pytest.mark.parametrize("how", ["replaced", "changed in place"])
def test_a_file_changed_after_its_check_is_refused(copy, key_pair, signer, monkeypatch, how):
    """Every check of a signature is followed by reads of signed bytes only:
    a file replaced by another or changed in place right after each check
    is refused, never read."""
    spoiled = copy / "spoiled.yalm"
    shutil.copy(copy / "part-2.yalm", spoiled)
    altered(spoiled)
    verify_file = yalm._verify.verify_file

    def then_change(reader, path, key):
        verify_file(reader, path, key)
        if path.endswith("part-2.yalm"):
            if how == "replaced":
                shutil.copy(spoiled, path + ".new")
                os.replace(path + ".new", path)
            else:
                with open(path, "r+b") as f:
                    f.write(spoiled.read_bytes())

    monkeypatch.setattr(yalm._verify, "verify_file", then_change)
    with pytest.raises(RuntimeError, match=f"part-2.yalm: {CHANGED}"):
        yalm.read_pandas(str(copy / "part-*.yalm"), key_pair[1], verify_key=signer[0])


def test_verify_key_mistakes_are_refused_before_any_file_is_opened(signed, signer, tmp_path):
    d, _ = signed
    pattern = str(d / "part-*.yalm")
    with pytest.raises(ValueError, match=r"read_pandas\(\): verify_key must be 1952 bytes"):
        yalm.read_pandas(pattern, verify_key=signer[1])
    with pytest.raises(TypeError, match=r"read_arrow\(\): verify_key must be bytes or the path"):
        yalm.read_arrow(pattern, verify_key=bytearray(signer[0]))
    with pytest.raises(FileNotFoundError):
        yalm.read_pandas(pattern, verify_key=tmp_path / "nowhere")


def run_cli(*argv):
    from yalm import cli

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main([str(a) for a in argv])
    return status, out.getvalue(), err.getvalue()


@pytest.mark.parametrize("case", [None, "unsigned", "other signer", "altered"])
def test_query_with_a_verify_key(copy, signed, key_pair, key_id, signer, case):
    keys = signed[0] / "keys"
    message = case and _spoil(case, copy, key_pair, key_id, signer)
    status, out, err = run_cli("query", copy / "part-1.yalm", "--secret-key", keys, "--verify-key", keys,
                               "--format", "csv")
    if case is None:
        assert (status, err) == (0, "") and out.startswith("id,ssn\n100,ssn-1-0\n")
    else:
        assert (status, out) == (1, "")
        assert err == f"yalm query: error: {message}\n"


# ---------------------------------------------------------------------------
# A signing key pair beside an existing key pair
# ---------------------------------------------------------------------------


def listing(directory):
    return {n: (directory / n).read_bytes() for n in sorted(os.listdir(directory))}


def test_signing_pair_is_added_beside_a_key_pair(tmp_path):
    keys = tmp_path / "keys"
    first = yalm.save_keypair(keys)
    before = listing(keys)
    files = yalm.save_keypair(keys, sign=True)
    assert files.kept == (first.public_key, first.secret_key, first.key_id)
    assert files[:3] == first[:3]
    after = listing(keys)
    assert sorted(after) == ["key_id", "public.key", "secret.key", "signing.key", "verify.key"]
    assert {n: after[n] for n in before} == before
    assert stat.S_IMODE(os.stat(files.signing_key).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(files.verify_key).st_mode) == 0o644
    assert yalm.load_verify_key(keys) == yalm.load_verify_key(files.verify_key)
    # A new directory, or sign=False, is as before: everything is written.
    assert yalm.save_keypair(tmp_path / "new", sign=True).kept == ()
    with pytest.raises(FileExistsError, match="refusing to overwrite"):
        yalm.save_keypair(keys)


@pytest.mark.parametrize("case, match", [
    ("signing pair there", "refusing to overwrite an existing key file"),
    ("verify.key alone there", "refusing to overwrite an existing key file"),
    ("key_id missing", r"incomplete key pair \(key_id missing\)"),
    ("only secret.key", r"incomplete key pair \(public.key, key_id missing\)"),
])
def test_adding_a_signing_pair_refuses(tmp_path, case, match):
    keys = tmp_path / "keys"
    yalm.save_keypair(keys, sign=case == "signing pair there")
    if case == "verify.key alone there":
        (keys / "verify.key").write_bytes(b"x")
    elif case == "key_id missing":
        os.unlink(keys / "key_id")
    elif case == "only secret.key":
        os.unlink(keys / "key_id")
        os.unlink(keys / "public.key")
    before = listing(keys)
    with pytest.raises(FileExistsError, match=match):
        yalm.save_keypair(keys, sign=True)
    assert listing(keys) == before


def test_adding_a_signing_pair_checks_the_pair_and_the_directory(tmp_path, key_pair):
    keys = tmp_path / "keys"
    yalm.save_keypair(keys)
    other_public, _ = ext.keygen()
    os.chmod(keys / "public.key", 0o600)
    (keys / "public.key").write_bytes(other_public)
    with pytest.raises(ValueError, match="public.key does not belong to the secret key beside it"):
        yalm.save_keypair(keys, sign=True)
    (keys / "public.key").write_bytes(b"short")
    with pytest.raises(ValueError, match="is not an ML-KEM-768 public key"):
        yalm.save_keypair(keys, sign=True)
    os.chmod(keys, 0o770)
    with pytest.raises(PermissionError, match="others than its owner can write to it"):
        yalm.save_keypair(keys, sign=True)
    assert not (keys / "verify.key").exists() and not (keys / "signing.key").exists()
    # Keys given are never mixed with the files there: as before, refused.
    os.chmod(keys, 0o700)
    shutil.rmtree(keys)
    yalm.save_keypair(keys)
    with pytest.raises(FileExistsError):
        yalm.save_keypair(keys, *key_pair, sign=True)


def test_keygen_sign_beside_a_key_pair(tmp_path):
    keys = tmp_path / "keys"
    assert run_cli("keygen", keys)[0] == 0
    key_id = yalm.load_key_id(keys).hex()
    status, out, err = run_cli("keygen", "--sign", keys)
    assert (status, err) == (0, "")
    signer_id = key_id_of(yalm.load_verify_key(keys))
    assert out == (f"kept        {keys / 'public.key'}, {keys / 'secret.key'}, {keys / 'key_id'}  "
                   f"(key ID {key_id}; unchanged)\n"
                   f"verify key  {keys / 'verify.key'}  (signer key ID {signer_id})\n"
                   f"signing key {keys / 'signing.key'}  (mode 0600: keep it private)\n")
    status, out, err = run_cli("keygen", "--sign", keys)
    assert (status, out) == (1, "")
    assert err == f"yalm keygen: error: {keys / 'verify.key'}: refusing to overwrite an existing key file\n"
