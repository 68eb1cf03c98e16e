"""A secret key of another key pair: wherever the key ID of the key given is
known (a key directory, a key_id file beside a key file, a key_id argument),
the file is refused before anything is read, naming both key IDs; a key
without a known key ID falls through to the core's tamper check."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import yalm
from messages import TAMPERED, key_id_mismatch

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pytest.importorskip("pandas")


@pytest.fixture
def setup(tmp_path, example_file, key_id):
    """The example file (written for the session's key ID), and a directory
    holding another key pair with its key ID."""
    other = yalm.save_keypair(tmp_path / "other")
    return example_file, other


def _read_pandas(path, key, key_id):
    yalm.read_pandas(path, secret_key=key, key_id=key_id)


def _read_arrow(path, key, key_id):
    yalm.read_arrow(path, secret_key=key, key_id=key_id)


def _dask(path, key, key_id):
    dask = pytest.importorskip("yalm.dask")
    dask.read_yalm(path, secret_key=key, key_id=key_id).compute(scheduler="sync")


def _set_secret_key(path, key, key_id):
    with yalm.Reader(path) as r:
        if not isinstance(key, bytes):
            key = yalm.load_secret_key(key)
        r.set_secret_key(key, key_id=key_id)


READERS = [_read_pandas, _read_arrow, _dask, _set_secret_key]


# set_secret_key takes the key ID as an argument only.
CASES = [(read, given) for read in READERS for given in ("key directory", "key file beside key_id", "bytes and key_id")
         if read is not _set_secret_key or given == "bytes and key_id"]


@pytest.mark.parametrize("read, given", CASES, ids=[f"{r.__name__.strip('_')}-{g}" for r, g in CASES])
def test_other_key_pair_is_named_by_both_key_ids(setup, key_id, read, given):
    path, other = setup
    other_id = yalm.load_key_id(other.key_id)
    key, id_argument, source = {
        "key directory": (os.path.dirname(other.secret_key), None, other.key_id),
        "key file beside key_id": (other.secret_key, None, other.key_id),
        "bytes and key_id": (yalm.load_secret_key(other.secret_key), other_id, "the key_id given"),
    }[given]
    with pytest.raises(ValueError, match=key_id_mismatch(path, key_id, other_id, source)):
        read(path, key, id_argument)


@pytest.mark.parametrize("read", READERS, ids=[r.__name__.strip("_") for r in READERS])
def test_matching_key_id_reads(tmp_path, example_file, key_pair, key_id, read):
    files = yalm.save_keypair(tmp_path / "keys", *key_pair, key_id)
    read(example_file, files.secret_key, None)
    read(example_file, key_pair[1], key_id)


@pytest.mark.parametrize("where", ["without key_id", "under another name beside another pair's key_id"])
def test_key_file_without_its_key_id_is_not_identified(tmp_path, setup, key_pair, key_id, where):
    path, other = setup
    if where == "without key_id":
        directory, name = tmp_path / "alone", "secret.key"
        directory.mkdir(mode=0o700)
    else:
        directory, name = os.path.dirname(yalm.save_keypair(tmp_path / "mine", *key_pair, key_id).key_id), "old.key"
    shutil.copy(other.secret_key, os.path.join(directory, name))
    with pytest.raises(RuntimeError, match=TAMPERED):
        yalm.read_pandas(path, secret_key=os.path.join(directory, name))


@pytest.mark.parametrize("key_id_given, error, message", [
    ("00" * 16, TypeError, "key_id must be bytes, not str"),
    (b"\x01" * 15, ValueError, "key_id must be 16 bytes"),
])
def test_key_id_argument_is_checked(example_file, secret_key, key_id_given, error, message):
    with pytest.raises(error, match=message):
        yalm.read_pandas(example_file, secret_key=secret_key, key_id=key_id_given)
    with yalm.Reader(example_file) as r, pytest.raises(error, match=message):
        r.set_secret_key(secret_key, key_id=key_id_given)


def test_cli_names_both_key_ids(setup, key_id):
    path, other = setup
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-m", "yalm", "query", path, "--secret-key", os.path.dirname(other.key_id)],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 1 and out.stdout == ""
    other_id = yalm.load_key_id(other.key_id)
    message = key_id_mismatch(path, key_id, other_id, other.key_id)[1:-1]  # without its anchors
    assert re.fullmatch("yalm query: error: " + message + "\n", out.stderr)
