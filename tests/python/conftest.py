"""Shared fixtures: one key pair and key ID per session, file paths, and small
helpers that write and open .yalm files."""

import struct

import pytest

import yalm
from layout import CHUNK_PREFIX, FOOTER, MANIFEST_ENTRY, PAGE_HEADER, RG_HEADER, RUN_PREFIX, TAG_BYTES, UUID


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


def _plant(path, secret_key, column, row, value):
    with yalm.Reader(path) as r:
        names = [c["name"] for c in r.schema()]
        encrypted = [c["encrypted"] for c in r.schema()]
        group = r.info()["row_groups"][0]
    col = names.index(column)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pos = group["offset"] + RG_HEADER.size
    if not encrypted[col]:
        while True:
            index, length = CHUNK_PREFIX.unpack_from(data, pos)
            pos += CHUNK_PREFIX.size
            if index == col:
                break
            pos += length
        for _ in range(row):
            pos += 4 + struct.unpack_from("<I", data, pos)[0]
        assert struct.unpack_from("<I", data, pos)[0] == len(value), "the value written must be as long"
        data[pos + 4 : pos + 4 + len(value)] = value
    else:
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
        from kyber_py.ml_kem import ML_KEM_768

        pos += group["section1_bytes"]
        while True:
            index, pages = RUN_PREFIX.unpack_from(data, pos)
            assert pages == 1, "one page per encrypted column"
            _, rows, width = PAGE_HEADER.unpack_from(data, pos + RUN_PREFIX.size)
            if index == col:
                pos += RUN_PREFIX.size
                break
            pos += RUN_PREFIX.size + PAGE_HEADER.size + rows * (width + TAG_BYTES)
        slot = pos + PAGE_HEADER.size + row * (width + TAG_BYTES)
        manifest_offset = FOOTER.unpack_from(data, len(data) - FOOTER.size)[3]
        (entries,) = struct.unpack_from("<I", data, manifest_offset)
        for i in range(entries):
            rg, page, entry_col, kem_ct, _ = MANIFEST_ENTRY.unpack_from(data, manifest_offset + 4 + i * MANIFEST_ENTRY.size)
            if (rg, page, entry_col) == (0, 0, col):
                break
        uuid = bytes(data[UUID])
        shared = ML_KEM_768.decaps(secret_key, kem_ct)
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                   info=uuid[:4] + struct.pack("<IIH", 0, 0, col)).derive(shared)
        iv = uuid[:4] + struct.pack("<IHH", 0, row, col)
        data[slot : slot + width + TAG_BYTES] = AESGCM(key).encrypt(iv, value.ljust(width, b"\0"), None)
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def plant_value(secret_key):
    """plant_value(path, column, row, value) puts the bytes `value` in place
    of one string value of the first row group (a clear value must be as
    long as the one written; an encrypted one is encrypted anew under its
    page's key): how a file written by other software can hold what
    yalm.Writer refuses, such as text that is not UTF-8. Files of one page
    per encrypted column."""

    def plant(path, column, row, value):
        _plant(path, secret_key, column, row, value)
        return path

    return plant
