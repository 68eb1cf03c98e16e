"""Hostile and mistaken Python input to yalm.Writer and yalm.Reader: each call
raises a clear exception and leaves the file on disk byte for byte as it was,
and the object stays usable.

Covered elsewhere and not repeated here: wrong key and key ID lengths, 65536
columns, 256-byte names, duplicate names, an oversized schema, mismatched
column_types (test_writer.py::test_refused_construction_leaves_existing_file);
element types, negative and huge num_rows, mismatched list lengths
(test_writer.py::test_refused_batch_writes_nothing); writing after close and
two threads on one writer (test_writer.py); where values of the wrong type,
two threads on one reader, values that are not UTF-8
(test_reader.py); every call after Reader.close() and closing while another
thread queries (test_conventions.py)."""

import os
import re
import threading

import pytest

import yalm
from messages import TAMPERED_TEXT, WRITER_CLOSED_TEXT, number_wrong_type

PRECIOUS = b"precious bytes"


def contents(path):
    with open(path, "rb") as f:
        return f.read()


class RaisingIter:
    def __iter__(self):
        raise ValueError("iteration refused")


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")


class EmptiesItsList:
    """An int-like value that clears the list it is being converted from."""

    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.clear()
        return 7


def self_emptying_list():
    values = [0, 2, 3]
    values[0] = EmptiesItsList(values)
    return values


# --- construction: (argument changes, exception, message) ---

@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"path": ["x.yalm"]}, TypeError, r"^Writer\(\): path must be str or bytes, not list$"),
        ({"path": 7}, TypeError, r"^Writer\(\): path must be str or bytes, not int$"),
        ({"column_names": None}, TypeError, r"^Writer\(\): column_names must be a list of str, not None$"),
        ({"column_names": ["id", None]}, TypeError, r"^Writer\(\): column_names\[1\] must be str, not None$"),
        ({"column_names": ["id", "\ud800"]}, TypeError, r"column_names\[1\] is a str that cannot be encoded as UTF-8$"),
        ({"column_types": ["int32", 5]}, TypeError, r"^Writer\(\): column_types\[1\] must be str, not int$"),
        ({"pqc_columns": None}, TypeError, r"^Writer\(\): pqc_columns must be a list of str, not None$"),
        ({"pqc_columns": ["\udcff"]}, TypeError, r"pqc_columns\[0\] is a str that cannot be encoded as UTF-8$"),
        ({"public_key": None}, TypeError, r"^Writer\(\): public_key must be bytes, not None$"),
        ({"public_key": "k" * 1184}, TypeError, r"^Writer\(\): public_key must be bytes, not str$"),
        ({"public_key": memoryview(bytes(1184))}, TypeError, "public_key must be bytes, not memoryview$"),
        ({"key_id": 16}, TypeError, r"^Writer\(\): key_id must be bytes, not int$"),
    ],
)
def test_refused_construction(path, public_key, key_id, changes, error, message):
    with open(path, "wb") as f:
        f.write(PRECIOUS)
    args = dict(path=path, column_names=["id", "ssn"], column_types=["int32", "string"], pqc_columns=["ssn"],
                public_key=public_key, key_id=key_id)
    args.update(changes)
    with pytest.raises(error, match=message):
        yalm.Writer(**args)
    assert contents(path) == PRECIOUS


def test_writer_on_a_directory(tmp_path, public_key, key_id):
    with pytest.raises(IsADirectoryError):
        yalm.Writer(str(tmp_path), ["id"], ["int32"], [], public_key, key_id)
    # The compiled class, which writes in place, says so in its own words.
    with pytest.raises(RuntimeError, match="^Cannot open file: " + re.escape(str(tmp_path)) + "$"):
        yalm.yalm.Writer(str(tmp_path), ["id"], ["int32"], [], public_key, key_id)
    assert os.listdir(tmp_path) == []


# A name or path the file cannot carry faithfully should be refused, not
# written: a NUL byte ends the path the system sees, bytes that are not UTF-8
# make a name no Reader can return, and a set has no column order.
def test_path_with_a_nul_byte_is_refused(tmp_path, public_key, key_id):
    victim = tmp_path / "victim"
    victim.write_bytes(PRECIOUS)
    with pytest.raises(ValueError):
        yalm.Writer(str(victim) + "\0.yalm", ["id"], ["int32"], [], public_key, key_id)
    with pytest.raises(ValueError):
        yalm.Reader(str(victim) + "\0.yalm")
    assert victim.read_bytes() == PRECIOUS


def test_column_name_that_is_not_utf8_is_refused(path, public_key, key_id):
    with open(path, "wb") as f:
        f.write(PRECIOUS)
    with pytest.raises((TypeError, ValueError, RuntimeError)):
        yalm.Writer(path, [b"\xff\xfe"], ["int32"], [], public_key, key_id)
    assert contents(path) == PRECIOUS


def test_column_names_in_a_set_are_refused(path, public_key, key_id):
    with pytest.raises(TypeError):
        yalm.Writer(path, {"id", "state"}, ["int32", "string"], [], public_key, key_id)


# --- write_batch on an open writer: (columns, num_rows, exception, message) ---

GOOD = {"id": [1, 2, 3], "ssn": ["a", "b", "c"]}


def with_column(name, values):
    return dict(GOOD, **{name: values})


@pytest.mark.parametrize(
    "columns, num_rows, error, message",
    [
        (GOOD, 2**64, TypeError, r"^write_batch\(\): num_rows must be an int from 0 to 18446744073709551615$"),
        (GOOD, 10**30, TypeError, "num_rows must be an int from 0 to"),
        (GOOD, None, TypeError, r"^write_batch\(\): num_rows must be int, not None$"),
        (GOOD, "3", TypeError, "num_rows must be int, not str$"),
        (None, 3, TypeError, r"^write_batch\(\): columns must be a dict, not None$"),
        ("id", 3, TypeError, "columns must be a dict, not str$"),
        (dict(GOOD, **{"\ud800": [1]}), 3, TypeError, "a key of columns is a str that cannot be encoded as UTF-8$"),
        (with_column("id", RaisingIter()), 3, ValueError, "^iteration refused$"),
        (with_column("id", [1, RaisingIndex(), 3]), 3, TypeError, number_wrong_type("id", 1, "int32", "RaisingIndex")),
        (with_column("id", [1, float("nan"), 3]), 3, TypeError, number_wrong_type("id", 1, "int32", "float")),
        (with_column("id", self_emptying_list()), 3, RuntimeError, "^Column 'id' has 1 values but num_rows is 3$"),
        (with_column("id", (i for i in range(10**6))), 3, RuntimeError,
         "^Column 'id' has 1000000 values but num_rows is 3$"),
        (with_column("ssn", ["a", "\udcff", "c"]), 3, RuntimeError,
         r"^Column 'ssn' row 1 of the batch is a str that cannot be encoded as UTF-8 \(it holds a lone surrogate\)$"),
        (with_column("ssn", ["a", memoryview(b"b"), "c"]), 3, TypeError,
         r"^Column 'ssn' row 1 of the batch must be str or bytes, not memoryview \(an encrypted column holds text\)$"),
        (with_column("ssn", ["a", None, "c"]), 3, TypeError, "^Column 'ssn' row 1 of the batch must be str or bytes, not None"),
    ],
)
def test_refused_batch_leaves_the_file(make_writer, path, open_reader, columns, num_rows, error, message):
    w = make_writer(["id", "ssn"], ["int32", "string"], ["ssn"])
    w.write_batch(GOOD, 3)
    before = contents(w._replacement.temporary)  # the file being written
    with pytest.raises(error, match=message):
        w.write_batch(columns, num_rows)
    assert contents(w._replacement.temporary) == before
    w.write_batch(with_column("id", [4, 5, 6]), 3)
    w.close()
    assert open_reader(path).query() == {"id": [1, 2, 3, 4, 5, 6], "ssn": ["a", "b", "c"] * 2}


# --- the Reader ---

@pytest.mark.parametrize(
    "path_arg, error, message",
    [
        (None, TypeError, r"^Reader\(\): path must be str or bytes, not None$"),
        (7, TypeError, r"^Reader\(\): path must be str or bytes, not int$"),
        (["t.yalm"], TypeError, r"^Reader\(\): path must be str or bytes, not list$"),
    ],
)
def test_reader_path_of_the_wrong_type(path_arg, error, message):
    with pytest.raises(error, match=message):
        yalm.Reader(path_arg)


def test_reader_on_a_directory(tmp_path):
    with pytest.raises(RuntimeError):
        yalm.Reader(str(tmp_path))


class ClearsTheWhere:
    """An int-like value that empties the where dict it is read from."""

    def __init__(self, where):
        self.where = where

    def __index__(self):
        self.where.clear()
        self.where["other"] = 1
        return 2


def where_that_clears_itself():
    where = {}
    where["id"] = ClearsTheWhere(where)
    return where


@pytest.mark.parametrize(
    "where, error, ids",
    [
        # Names that are no str column name are refused, never passed over.
        ({b"id": 2}, KeyError, None),
        ({"\ud800": 1}, KeyError, None),
        ({None: 1}, KeyError, None),
        ({("id",): 1}, KeyError, None),
        ({"id": 2**100}, ValueError, None),
        ({"id": [2]}, ValueError, None),
        ({"id": RaisingIndex()}, ValueError, None),
        (where_that_clears_itself(), None, [2]),  # the entries as they were when the query began
    ],
)
def test_odd_where_keys_and_values(example_file, open_reader, where, error, ids):
    before = contents(example_file)
    r = open_reader(example_file)
    if error is None:
        got = r.query(where=where)
        assert got["id"] == ids and got["ssn"] == [str(i) * 3 for i in ids]
    else:
        with pytest.raises(error):
            r.query(where=where)
    assert r.query(where={"id": 3})["ssn"] == ["333"]
    assert contents(example_file) == before


@pytest.mark.parametrize("key", [None, "k" * 2400, memoryview(bytes(2400)), 2400])
def test_secret_key_of_the_wrong_type(example_file, open_reader, key):
    r = open_reader(example_file)
    with pytest.raises(TypeError, match=r"^set_secret_key\(\): secret_key must be bytes, not \w+$"):
        r.set_secret_key(key)
    assert r.query(where={"id": 1})["ssn"] == ["111"]  # the key set before is kept


# --- threads ---

def test_close_while_other_threads_write(make_writer, path, open_reader):
    w = make_writer(["id", "ssn"], ["int32", "string"], ["ssn"])
    written, outcomes = [], []
    lock = threading.Lock()
    start = threading.Barrier(3)

    def write(base):
        start.wait()
        for b in range(200):
            ids = [base + b * 10 + i for i in range(10)]
            try:
                w.write_batch({"id": ids, "ssn": [f"s{v}" for v in ids]}, len(ids))
            except RuntimeError as e:
                with lock:
                    outcomes.append(str(e))
                return
            with lock:
                written.append(ids)

    threads = [threading.Thread(target=write, args=(base,)) for base in (0, 10**6)]
    for t in threads:
        t.start()
    start.wait()
    while len(written) < 20 and any(t.is_alive() for t in threads):
        threading.Event().wait(0.001)
    w.close()
    for t in threads:
        t.join()
    assert set(outcomes) <= {WRITER_CLOSED_TEXT}
    got = open_reader(path).query()
    # Exactly the batches that returned, each one whole.
    batches = [got["id"][i:i + 10] for i in range(0, len(got["id"]), 10)]
    assert sorted(batches) == sorted(written)
    assert got["ssn"] == [f"s{v}" for v in got["id"]]


def test_key_swapped_while_another_thread_queries(write_file, open_reader, secret_key):
    """A query returns the values written or raises: a key replaced during a
    query never yields other plaintext."""
    n = 3000
    at = write_file(["id", "ssn"], ["int32", "string"], ["ssn"],
                    [{"id": list(range(n)), "ssn": [f"s{i}" for i in range(n)]}])
    r = open_reader(at)
    _, wrong_key = yalm.keygen()
    expected = [f"s{i}" for i in range(n)]
    results = []
    done = threading.Event()

    def query():
        try:
            for _ in range(30):
                try:
                    results.append(r.query()["ssn"] == expected)
                except RuntimeError as e:
                    results.append(str(e))
        finally:
            done.set()

    t = threading.Thread(target=query)
    t.start()
    while not done.is_set():
        r.set_secret_key(wrong_key)
        r.set_secret_key(secret_key)
    t.join()
    assert len(results) == 30
    assert set(results) <= {True, TAMPERED_TEXT}


@pytest.mark.parametrize("cls", [yalm.Writer, yalm.Reader])
def test_object_made_by_new_alone_refuses_every_call(cls):
    obj = cls.__new__(cls)  # no __init__: there is no C++ object behind it
    for call in (obj.close, lambda: repr(obj), lambda: obj.path, lambda: obj.closed, lambda: obj.__exit__(None, None, None)):
        with pytest.raises(TypeError, match=rf"the {cls.__name__} was never initialized"):
            call()
    del obj  # and deallocating it touches nothing either


def test_subclass_instances_are_their_class(path, public_key, key_id, open_reader):
    class MyWriter(yalm.Writer):
        pass

    class MyReader(yalm.Reader):
        pass

    with MyWriter(path, ["id"], ["int32"], [], public_key, key_id) as w:
        w.write_batch({"id": [5]}, 1)
    with MyReader(path) as r:
        assert r.query() == {"id": [5]} and not r.closed
