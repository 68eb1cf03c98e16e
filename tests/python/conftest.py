"""Shared fixtures: one key pair and key ID per session, file paths, and small
helpers that write and open .yalm files."""

import pytest

import yalm

@pytest.fixture(scope="session")
def key_pair():
    return yalm.keygen()


@pytest.fixture(scope="session")
def public_key(key_pair):
    return key_pair[0]


@pytest.fixture(scope="session")
def secret_key(key_pair):
    return key_pair[1]


@pytest.fixture(scope="session")
def key_id():
    return yalm.generate_key_id()


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.yalm")


@pytest.fixture
def make_writer(path, public_key, key_id):
    """make_writer(names, types, pqc=(), at=path) -> an open yalm.Writer."""

    def make(names, types, pqc=(), at=None):
        return yalm.Writer(at or path, list(names), list(types), list(pqc), public_key, key_id)

    return make


@pytest.fixture
def write_file(make_writer, path):
    """write_file(names, types, pqc, batches) writes one row group per batch
    (a dict of column lists; its row count is the length of the first
    column's list), closes the file and returns its path."""

    def write(names, types, pqc=(), batches=(), at=None):
        w = make_writer(names, types, pqc, at=at)
        for batch in batches:
            w.write_batch(batch, len(batch[names[0]]))
        w.close()
        return at or path

    return write


@pytest.fixture
def open_reader(secret_key):
    """open_reader(path, with_key=True) -> a yalm.Reader."""

    def open_(at, with_key=True):
        r = yalm.Reader(at)
        if with_key:
            r.set_secret_key(secret_key)
        return r

    return open_


@pytest.fixture
def example_file(write_file):
    """The file of the Writer docstring example."""
    batch = {"id": [1, 2, 3], "state": ["CA", "NY", "TX"], "ssn": ["111", "222", "333"]}
    return write_file(["id", "state", "ssn"], ["int32", "string", "string"], ["ssn"], [batch])
