"""Reader.query(columns=...): only the named columns, and encrypted columns
that are not named are neither read nor decrypted."""


import pytest

import yalm
from messages import NEEDS_KEY, NEEDS_KEY_ARGUMENT, TAMPERED

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")

# Section 2 starts with the first PQC column's run: a 6-byte run prefix and
# a 12-byte page header, then the page's value slots.
FIRST_SLOT_IN_SECTION2 = 6 + 12

NAMES = ["id", "a", "B", "b"]
TYPES = ["int32", "string", "int64", "string"]
BATCH = {"id": [1, 2, 3], "a": ["a1", "a2", "a3"], "B": [10, 20, 30], "b": ["b1", "b2", "b3"]}


@pytest.fixture
def two_secrets(write_file):
    """id, B in the clear; a and b encrypted."""
    return write_file(NAMES, TYPES, ["a", "b"], [BATCH])


def test_columns_none_is_unchanged_and_names_pick_in_order(two_secrets, open_reader):
    r = open_reader(two_secrets)
    everything = r.query()
    assert list(everything) == ["B", "a", "b", "id"]
    assert r.query(columns=None) == everything
    assert r.query(where={"id": 2}, columns=["b", "id"]) == {"b": ["b2"], "id": [2]}
    got = r.query(columns=("id", "B"))
    assert list(got) == ["id", "B"] and got == {"id": [1, 2, 3], "B": [10, 20, 30]}
    assert r.query(columns=[]) == {}


def test_no_key_needed_unless_an_encrypted_column_is_asked_for(two_secrets, open_reader):
    r = open_reader(two_secrets, with_key=False)
    assert r.query(columns=["id", "B"]) == {"id": [1, 2, 3], "B": [10, 20, 30]}
    with pytest.raises(RuntimeError, match=NEEDS_KEY):
        r.query(columns=["id", "a"])
    with pytest.raises(RuntimeError, match=NEEDS_KEY):
        r.query()


def test_functions_that_take_the_key_say_to_pass_it(two_secrets):
    # read_pandas and read_arrow take the key as secret_key=, not through a
    # Reader: an encrypted column asked for or filtered on says so.
    pytest.importorskip("pyarrow")
    for read in (yalm.read_pandas, yalm.read_arrow):
        assert len(read(two_secrets, columns=["id", "B"])) == 3
        for kwargs in ({}, {"columns": ["b"]}, {"columns": ["id"], "filters": [("a", "==", "a1")]}):
            with pytest.raises(RuntimeError, match=NEEDS_KEY_ARGUMENT):
                read(two_secrets, **kwargs)


@pytest.mark.parametrize(
    "columns, error, message",
    [
        (["id", "nope"], KeyError, "nope"),
        (["id", "id"], ValueError, "named twice"),
        ("id", TypeError, "not a single string"),
        ([1], TypeError, "must be str"),
        (5, TypeError, "list of column names"),
    ],
)
def test_bad_column_lists(two_secrets, open_reader, columns, error, message):
    with pytest.raises(error, match=message):
        open_reader(two_secrets).query(columns=columns)


def test_unasked_encrypted_column_is_not_read(two_secrets, open_reader):
    # Damage the first slot of `a`: a query that leaves `a` out never
    # notices, one that asks for it fails on the tag.
    with yalm.Reader(two_secrets) as r:
        section2 = r.info()["row_groups"][0]
        at = section2["offset"] + section2["bytes"] - section2["section2_bytes"] + FIRST_SLOT_IN_SECTION2
    with open(two_secrets, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0xFF]))
    r = open_reader(two_secrets)
    assert r.query(columns=["b", "id"]) == {"b": ["b1", "b2", "b3"], "id": [1, 2, 3]}
    with pytest.raises(RuntimeError, match=TAMPERED):
        r.query(columns=["a"])
    with pytest.raises(RuntimeError, match=TAMPERED):
        r.query()
