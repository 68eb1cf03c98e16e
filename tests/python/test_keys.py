"""Key files: save_keypair, load_public_key, load_secret_key, load_key_id."""

import os
import pathlib
import stat
import warnings

import pytest

import yalm

pytest.importorskip("yalm.keys", reason="needs the yalm package, not the bare module")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_generated_pair_round_trips_with_modes(tmp_path):
    old_umask = os.umask(0)  # a permissive umask must not loosen the secret key file
    try:
        files = yalm.save_keypair(tmp_path / "new" / "keys")
    finally:
        os.umask(old_umask)
    assert mode(files.secret_key) == 0o600 and mode(files.public_key) == 0o644
    assert mode(tmp_path / "new" / "keys") == 0o700
    pk = yalm.load_public_key(files.public_key)
    sk = yalm.load_secret_key(tmp_path / "new" / "keys")  # the directory names its file
    kid = yalm.load_key_id(files.key_id)
    assert (len(pk), len(sk), len(kid)) == (1184, 2400, 16)
    assert pathlib.Path(files.key_id).read_text() == kid.hex() + "\n"
    at = str(tmp_path / "f.yalm")
    w = yalm.Writer(at, ["ssn"], ["string"], ["ssn"], pk, kid)
    w.write_batch({"ssn": ["secret"]}, 1)
    w.close()
    r = yalm.Reader(at)
    r.set_secret_key(sk)
    assert r.query() == {"ssn": ["secret"]}
    assert r.info()["key_id"] == kid.hex()


def test_given_pair_is_saved_as_is(tmp_path, key_pair, key_id):
    files = yalm.save_keypair(tmp_path, *key_pair, key_id=key_id)
    assert (yalm.load_public_key(tmp_path), yalm.load_secret_key(files.secret_key)) == key_pair
    assert yalm.load_key_id(tmp_path) == key_id


def test_existing_files_are_never_overwritten(tmp_path, key_pair):
    (tmp_path / "secret.key").write_bytes(b"precious")
    with pytest.raises(FileExistsError, match="refusing to overwrite"):
        yalm.save_keypair(tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["secret.key"]  # nothing else written
    assert (tmp_path / "secret.key").read_bytes() == b"precious"
    files = yalm.save_keypair(tmp_path / "d", *key_pair)
    with pytest.raises(FileExistsError):
        yalm.save_keypair(tmp_path / "d")
    assert yalm.load_secret_key(files.secret_key) == key_pair[1]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((b"x" * 1184, None), ValueError, "give both"),
        ((b"x" * 1183, b"y" * 2400), ValueError, "public key is 1183 bytes; it must be 1184"),
        ((b"x" * 1184, b"y" * 2400), ValueError, "does not belong"),
        (("x" * 1184, "y" * 2400), TypeError, "must be bytes"),
    ],
)
def test_save_checks_the_keys(tmp_path, args, error, message):
    with pytest.raises(error, match=message):
        yalm.save_keypair(tmp_path, *args)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "load, content, message",
    [
        (yalm.load_public_key, b"x" * 1183, "holds 1183 bytes, an ML-KEM-768 public key has 1184"),
        (yalm.load_public_key, b"", "holds 0 bytes"),
        (yalm.load_secret_key, b"x" * 2401, "holds 2401 bytes, an ML-KEM-768 secret key has 2400"),
        (yalm.load_secret_key, b"x" * 1184, "holds 1184 bytes"),
        (yalm.load_key_id, b"abc\n", "32 hexadecimal digits"),
        (yalm.load_key_id, b"zz" * 16, "32 hexadecimal digits"),
    ],
)
def test_load_checks_the_length(tmp_path, load, content, message):
    path = tmp_path / "k"
    path.write_bytes(content)
    path.chmod(0o600)
    with pytest.raises(ValueError, match=message):
        load(path)


def test_secret_key_readable_by_others_is_loaded_with_a_warning(tmp_path, key_pair):
    files = yalm.save_keypair(tmp_path, *key_pair)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yalm.load_secret_key(files.secret_key)
    os.chmod(files.secret_key, 0o644)
    with pytest.warns(UserWarning, match="chmod 600"):
        assert yalm.load_secret_key(files.secret_key) == key_pair[1]


def test_created_directories_are_private_whatever_the_umask(tmp_path, key_pair):
    (tmp_path / "kept").mkdir(mode=0o755)
    old_umask = os.umask(0)
    try:
        yalm.save_keypair(tmp_path / "kept" / "new" / "deeper" / "keys", *key_pair)
        (tmp_path / "existing").mkdir(mode=0o750)
        yalm.save_keypair(tmp_path / "existing", *key_pair)
    finally:
        os.umask(old_umask)
    assert [mode(tmp_path / d) for d in ("kept/new", "kept/new/deeper", "kept/new/deeper/keys")] == [0o700] * 3
    # Directories that existed are not touched.
    assert (mode(tmp_path / "kept"), mode(tmp_path / "existing")) == (0o755, 0o750)


def _shared(tmp_path, mode_):
    path = tmp_path / "shared"
    path.mkdir()
    os.chmod(path, mode_)
    return path


def _link_to_shared(tmp_path):
    os.symlink(_shared(tmp_path, 0o777), tmp_path / "link")
    return tmp_path / "link"


def _owned_by_another_user(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    path = _shared(tmp_path, 0o755)
    os.chown(path, 1234, 1234)
    return path


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda t: _shared(t, 0o777), "others than its owner can write"),
        (lambda t: _shared(t, 0o770), "others than its owner can write"),
        (lambda t: _shared(t, 0o1777), "others than its owner can write"),  # sticky, as /tmp
        (_link_to_shared, "others than its owner can write"),
        (_owned_by_another_user, r"belongs to another user \(uid 1234\)"),
    ],
    ids=["world", "group", "sticky", "symlink", "owner"],
)
def test_directory_others_can_write_is_refused(tmp_path, key_pair, make, message):
    directory = make(tmp_path)
    with pytest.raises(PermissionError, match=message) as caught:
        yalm.save_keypair(directory, *key_pair)
    assert caught.value.filename == str(directory)
    assert os.listdir(directory) == []


def _keys_under(tmp_path, mode_):
    """A private key directory inside one of mode `mode_`."""
    shared = _shared(tmp_path, mode_)
    keys = shared / "keys"
    keys.mkdir(mode=0o700)
    return keys


def _link_held_by_shared(tmp_path):
    """A private key directory reached through a link that lies in a
    world-writable directory (which could swap the link)."""
    (tmp_path / "private").mkdir(mode=0o700)
    os.symlink(tmp_path / "private", _shared(tmp_path, 0o777) / "link")
    return tmp_path / "shared" / "link"


def _under_another_users_directory(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    keys = _keys_under(tmp_path, 0o755)
    os.chown(tmp_path / "shared", 1234, 1234)
    return keys


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda t: _keys_under(t, 0o777), "others than its owner can write to .*shared, which holds it, without"),
        (lambda t: _keys_under(t, 0o770) / "deeper", "others than its owner can write to .*shared, which holds it"),
        (_link_held_by_shared, "others than its owner can write to .*shared, which holds it"),
        (_under_another_users_directory, r".*shared, which holds it, belongs to another user \(uid 1234\)"),
    ],
    ids=["parent", "grandparent, directory not made", "link", "owner"],
)
def test_directory_inside_one_others_can_rename_is_refused(tmp_path, key_pair, make, message):
    directory = make(tmp_path)
    before = sorted(p.name for p in tmp_path.rglob("*"))
    with pytest.raises(PermissionError, match="refusing to keep keys in this directory: " + message) as caught:
        yalm.save_keypair(directory, *key_pair)
    assert caught.value.filename == str(directory)
    assert sorted(p.name for p in tmp_path.rglob("*")) == before, "nothing is created"


def test_directory_inside_a_sticky_shared_one_is_accepted(tmp_path, key_pair, capsys):
    import yalm.cli

    directory = _keys_under(tmp_path, 0o1777)  # as /tmp
    assert yalm.save_keypair(directory, *key_pair).public_key == str(directory / "public.key")
    assert yalm.cli.main(["keygen", str(_keys_under(tmp_path / "shared", 0o777) / "new")]) == 1
    assert "which holds it, without the sticky bit" in capsys.readouterr().err
