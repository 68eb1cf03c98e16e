"""yalm.Writer: construction, schema building, batches, closing."""

import array
import datetime
import enum
import gc
import json
import os
import re
import subprocess
import sys

import pytest

import yalm
from messages import WRITER_CLOSED, missing_value_not_nullable, number_out_of_range, number_wrong_type, user_doc
from threads import run_concurrently


INIT_DOC = """
Create a YALM writer.

Args:
    path: Output file path (.yalm)
    column_names: List of column names
    column_types: List of types per column.
                  Structural: "int32", "int64", "float32", "float64", "date32", "string"
                  PQC (encrypted): always "string"
    pqc_columns: Column names to encrypt with ML-KEM-768 + AES-256-GCM
    public_key: ML-KEM-768 public key bytes (from keygen())
    key_id: 16-byte key ID (from generate_key_id())
    pqc_widths: Keyword only. Slot width in bytes (1 to 65535) per encrypted
                column, e.g. {"ssn": 16}; columns not named get 256. Every
                value of the column takes its width, whatever its length.
    pqc_modes: Keyword only. How each encrypted column is sealed, e.g.
               {"ssn": "page"}: "value" (the default) seals each value in
               a slot of its width; "page" packs a page's values (4096
               rows), compresses them when compression is on, and seals
               them as one message (a version 2.0 file).
    nullable: Keyword only. Names of the columns that may hold missing
              values: write_batch then takes None in them (elsewhere None
              is refused). A missing fixed-width value is stored as zero
              bytes, marked absent in the column's validity bitmap; reads
              give None (Arrow nulls, pandas missing values).
    threads: Keyword only. Threads that seal the encrypted pages, from 1 to
             1024; None (the default): OMP_NUM_THREADS when set, else one
             per core.

Example:
    pub, sec = yalm.keygen()
    kid = yalm.generate_key_id()
    writer = yalm.Writer(
        "customers.yalm",
        column_names=["id", "state", "ssn"],
        column_types=["int32", "string", "string"],
        pqc_columns=["ssn"],
        public_key=pub,
        key_id=kid
    )
    writer.write_batch({"id": [1,2,3], "state": ["CA","NY","TX"], "ssn": ["111","222","333"]}, 3)
    writer.close()

The file is written under a temporary name in the same directory
(.NAME.RANDOM.yalm-partial) and renamed over `path` when it is complete: by
close(), at the end of a `with` block, or when the writer is deleted. Until
then a file already at `path` stays as it was, and if the writer fails or its
process dies, nothing is left at `path`. A `with` block left by an exception
neither completes nor signs the file: `path` stays as it was, and the row
groups written so far stay in the temporary for yalm.recover (the
exception's note says where), or the temporary goes if there were none.
Beside the temporary lies its crash-recovery journal (the temporary's name
and .yalm-journal), with a record after each row group: after a crash,
yalm.recover(path) (or `yalm recover PATH`) rebuilds the file from the row
groups that were whole. A killed writer's temporary and journal stay until
then, or until a later write of `path` completes. As with open(path, "w"), a
symbolic link is written through to the file it names; a replaced file keeps
its mode (and its owner and group where permitted).

Keyword-only:
    durable: True (the default) flushes the file, and after the rename its
             directory, to stable storage (fsync) before close() returns, so
             that a closed file survives a power cut, and flushes each row
             group and then its journal record while the next row group is
             written, so that a power cut loses at most the last two row
             groups; False skips the flushes (for scratch files). An error
             of a flush is raised by the next write_batch() or close().
    signing_key: an ML-DSA-65 signing key (load_signing_key()): close()
             signs the whole file with it, so that a reader given the
             matching verify key (Reader(verify_key=...)) can tell it was
             written by the key's holder and not changed since. None (the
             default): the file is not signed.
    compression: None (the default) or "zstd": each clear column's chunk of
             each row group is compressed on its own, so that a query still
             reads only the chunks it needs. The file is then version 2,
             which readers older than this option refuse; without it the
             file is version 1 as before. Encrypted columns are not
             compressed.
    compression_level: the zstd level, 1 to 19 (default 1); only with
             compression. A codec or level that is not one of these raises
             ValueError before any file is touched.
    metadata: a dict of JSON values (str keys) stored in the file's
             metadata block with the name and version of this library, and
             returned by Reader.metadata.user; anything JSON cannot hold
             raises TypeError before any file is touched. None (the
             default): no block, and the file is as it was before metadata
             existed.
"""


@pytest.mark.parametrize(
    "method, doc",
    [
        ("__init__", INIT_DOC),
        ("write_batch", "Write a batch of rows. columns is a dict of name -> list."),
        ("close", "Finalize and close the file."),
    ],
)
def test_docstrings(method, doc):
    assert user_doc(getattr(yalm.Writer, method)) == doc + "\n"


def test_keyword_names(path, public_key, key_id, open_reader):
    w = yalm.Writer(
        path=path,
        column_names=["id"],
        column_types=["int32"],
        pqc_columns=[],
        public_key=public_key,
        key_id=key_id,
    )
    w.write_batch(columns={"id": [7]}, num_rows=1)
    w.close()
    assert open_reader(path).query() == {"id": [7]}


# --- refused constructions: the file already at the path stays as it was ---

PK_LEN, KID_LEN = 1184, 16


@pytest.mark.parametrize(
    "names, types, pk_len, kid_len, error, message",
    [
        (["a"], ["int32"], PK_LEN - 1, KID_LEN, RuntimeError, "public_key must be 1184 bytes"),
        (["a"], ["int32"], PK_LEN + 1, KID_LEN, RuntimeError, "public_key must be 1184 bytes"),
        (["a"], ["int32"], PK_LEN, KID_LEN - 1, RuntimeError, "key_id must be 16 bytes"),
        (["a"], ["int32"], PK_LEN, KID_LEN + 1, RuntimeError, "key_id must be 16 bytes"),
        (["a"], ["int32"], 0, 0, RuntimeError, "public_key must be 1184 bytes"),
        (["a", "b", "c"], ["int32", "int32"], PK_LEN, KID_LEN, RuntimeError,
         "column_types has 2 entries but column_names has 3"),
        (["a"], ["int32", "int32"], PK_LEN, KID_LEN, RuntimeError,
         "column_types has 2 entries but column_names has 1"),
        ([f"c{i}" for i in range(65536)], ["int32"] * 65536, PK_LEN, KID_LEN, RuntimeError,
         "Too many columns: 65536 (at most 65535)"),
        (["x" * 256], ["int32"], PK_LEN, KID_LEN, RuntimeError, "Column name too long: 256 bytes (at most 255)"),
        (["\u00e9" * 128], ["int32"], PK_LEN, KID_LEN, RuntimeError,
         "Column name too long: 256 bytes (at most 255)"),
        (["a", "b", "a"], ["int32"] * 3, PK_LEN, KID_LEN, RuntimeError, "Duplicate column name: a"),
        # 2 + 23 * (8 + 170) = 4096 bytes fit; one byte more does not.
        ([f"{i:03d}" + "x" * 167 for i in range(22)] + ["y" * 171], ["int32"] * 23, PK_LEN, KID_LEN,
         RuntimeError, "Schema too large: 4097 bytes (at most 4096)"),
    ],
)
def test_refused_construction_leaves_existing_file(path, names, types, pk_len, kid_len, error, message):
    with open(path, "wb") as f:
        f.write(b"precious bytes")
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        yalm.Writer(path, names, types, [], bytes(pk_len), bytes(kid_len))
    with open(path, "rb") as f:
        assert f.read() == b"precious bytes"


def test_schema_of_exactly_4096_bytes_is_accepted(write_file, open_reader):
    names = [f"{i:03d}" + "x" * 167 for i in range(23)]
    at = write_file(names, ["int32"] * 23, batches=[{n: [i] for i, n in enumerate(names)}])
    assert [c["name"] for c in open_reader(at).schema()] == names


@pytest.mark.parametrize(
    "kwargs",
    [
        {"public_key": bytearray(PK_LEN)},
        {"key_id": bytearray(KID_LEN)},
        {"column_names": "abc"},
        {"column_names": [1]},
        {"path": None},
    ],
)
def test_wrong_argument_types_are_type_errors(path, public_key, key_id, kwargs):
    args = dict(path=path, column_names=["a"], column_types=["int32"], pqc_columns=[], public_key=public_key,
                key_id=key_id)
    args.update(kwargs)
    with pytest.raises(TypeError):
        yalm.Writer(**args)


# --- schema building ---

def test_type_names_and_pqc_marking(write_file, open_reader):
    names = ["i32", "i64", "f32", "f64", "d32", "s", "S", "e", "secret"]
    types = ["int32", "int64", "float32", "float64", "date32", "string", "STRING", "", "string"]
    batch = {"i32": [1], "i64": [2], "f32": [3.0], "f64": [4.0], "d32": [5], "s": ["s"], "S": ["S"],
             "e": ["e"], "secret": ["x"]}
    # A name listed twice marks its column once.
    at = write_file(names, types, ["secret", "secret"], [batch])
    schema = open_reader(at).schema()
    assert [list(c) for c in schema] == [["name", "encrypted", "nullable", "max_bytes", "type"]] * len(names)
    assert [(c["name"], c["type"], c["encrypted"], c["max_bytes"]) for c in schema] == [
        ("i32", "int32", False, 0), ("i64", "int64", False, 0), ("f32", "float32", False, 0),
        ("f64", "float64", False, 0), ("d32", "date32", False, 0), ("s", "string", False, 0),
        ("S", "string", False, 0), ("e", "string", False, 0),
        ("secret", "string", True, 256),
    ]


# A misspelt type or encrypted column name would silently give a string
# column, or leave the column meant unencrypted: refused before the file is
# created or an existing one touched.
TYPES_NAMED = "(the types are int32, int64, float32, float64, date32 and string)"


@pytest.mark.parametrize(
    "types, pqc, error, message",
    [
        (["int32", "real"], [], RuntimeError, f"Column 'ssn' has unknown type 'real' {TYPES_NAMED}"),
        (["Int32", "string"], [], RuntimeError, f"Column 'id' has unknown type 'Int32' {TYPES_NAMED}"),
        (["int32", "string "], [], RuntimeError, f"Column 'ssn' has unknown type 'string ' {TYPES_NAMED}"),
        (["int32", "string"], ["SSN"], KeyError,
         "pqc_columns names 'SSN', which is not a column; the columns are 'id', 'ssn'"),
        (["int32", "string"], ["ssn", "SSN", "x", "SSN"], KeyError,
         "pqc_columns names 'SSN', 'x', which are not columns; the columns are 'id', 'ssn'"),
    ],
)
def test_misspelt_type_or_encrypted_column_is_refused(tmp_path, public_key, key_id, types, pqc, error, message):
    fresh, existing = tmp_path / "new.yalm", tmp_path / "old.yalm"
    existing.write_bytes(b"precious bytes")
    for at in (fresh, existing):
        with pytest.raises(error) as info:
            yalm.Writer(str(at), ["id", "ssn"], types, pqc, public_key, key_id)
        assert info.value.args == (message,)
    assert os.listdir(tmp_path) == ["old.yalm"]
    assert existing.read_bytes() == b"precious bytes"


def test_unknown_encrypted_column_message_lists_at_most_50_names(path, public_key, key_id):
    names = [f"c{i}" for i in range(60)]
    with pytest.raises(KeyError) as info:
        yalm.Writer(path, names, ["int32"] * 60, ["c60"], public_key, key_id)
    assert info.value.args[0].endswith("'c48', 'c49' and 10 more")


def test_pqc_column_of_int32_holds_the_values_text(make_writer, path, open_reader):
    pytest.importorskip("pyarrow")
    w = make_writer(["id", "secret"], ["int32", "int32"], ["secret"])
    with pytest.raises(TypeError, match="^column 'secret': the values must be int32"):
        w.write_batch({"id": [1], "secret": ["42"]}, 1)
    w.write_batch({"id": [1], "secret": [42]}, 1)
    w.close()
    r = open_reader(path)
    assert r.query() == {"id": [1], "secret": [42]}
    assert r.schema()[1]["type"] == "string" and r.schema()[1]["logical"] == {"type": "int32"}


# --- accepted batch inputs ---

def test_batch_value_forms(write_file, open_reader):
    def gen():
        yield from ("g1", "g\u00e92".encode(), bytearray(b"g3"))  # bytes that are UTF-8 are taken as text

    class Index:  # not an int, but the number protocol makes it one
        def __index__(self):
            return 5

    class Color(enum.IntEnum):
        RED = 7

    class Text(str):
        pass

    batch = {
        "zz_extra": "ignored",  # keys that are no column are ignored, their order does not matter
        "i": (True, -2**31, 2**31 - 1),  # a tuple; bool counts as int
        "x": [Index(), Color.RED, False],
        "r": range(3),
        "f32": [0.1, 1, 2**24 + 1],  # ints are accepted in float columns
        "f64": (0.1, 1, -0.0),
        "s": "abc",  # a str is taken as its characters
        "b": [b"raw", bytearray(b"ba"), Text("\u00e9")],
        "secret": gen(),
    }
    at = write_file(["i", "x", "r", "f32", "f64", "s", "b", "secret"],
                    ["int32", "int32", "int64", "float32", "float64", "string", "string", "string"], ["secret"],
                    [batch])
    assert open_reader(at).query() == {
        "b": ["raw", "ba", "\u00e9"],
        "f32": [0.10000000149011612, 1.0, 16777216.0],
        "f64": [0.1, 1.0, -0.0],
        "i": [1, -2**31, 2**31 - 1],
        "r": [0, 1, 2],
        "s": ["a", "b", "c"],
        "secret": ["g1", "g\u00e92", "g3"],
        "x": [5, 7, 0],
    }


def test_ints_either_side_of_an_internal_digit_read_back(write_file, open_reader):
    # Ints below 2**30 in magnitude are read from the object directly, the
    # others through the general conversion: both sides of that line, with
    # signs, zero and the ends of each column's range.
    small = [0, 1, -1, 2**30 - 1, -(2**30 - 1), 2**30, -2**30, 2**30 + 1, 2**31 - 1, -2**31]
    big = small + [2**60, -2**60, 2**63 - 1, -2**63]
    batch = {"i32": small + [7] * (len(big) - len(small)), "i64": big, "d": small + [0] * (len(big) - len(small))}
    at = write_file(["i32", "i64", "d"], ["int32", "int64", "date32"], [], [batch])
    assert open_reader(at).query() == batch


def test_buffers_of_stored_values_read_back_as_lists_do(path, public_key, key_id, open_reader):
    # A buffer whose items are a fixed-width column's values as stored is
    # copied whole; any other (another width or byte order, unsigned, not
    # contiguous) is taken value by value. Both read back as the values.
    np = pytest.importorskip("numpy")
    ids = np.arange(-3, 5, dtype="int32")
    columns = {
        "i32": ("int32", ids),
        "i64": ("int64", ids.astype("int64")),
        "f32": ("float32", ids.astype("float32") / 4),
        "f64": ("float64", ids / 8.0),
        "d": ("date32", array.array("i", ids.tolist())),
        "null": ("int32", ids.copy()),  # nullable: every row has a value
        "narrow": ("int32", ids.astype("int16")),
        "swapped": ("int64", ids.astype(">i8")),
        "unsigned": ("int64", np.arange(8, dtype="uint32")),
        "strided": ("int32", np.arange(16, dtype="int32")[::2]),
    }
    w = yalm.Writer(path, list(columns), [t for t, _ in columns.values()], [], public_key, key_id, nullable=["null"])
    w.write_batch({name: values for name, (_, values) in columns.items()}, 8)
    w.close()
    assert open_reader(path).query() == {name: list(values.tolist()) for name, (_, values) in columns.items()}


def test_full_row_group_of_100000_rows(make_writer, path, open_reader):
    w = make_writer(["id"], ["int32"])
    w.write_batch({"id": range(100000)}, 100000)
    w.close()
    r = open_reader(path)
    assert r.total_rows() == 100000
    assert r.query(where={"id": 99999}) == {"id": [99999]}


# --- refused batches: nothing is written and the writer stays usable ---

SCHEMA = (["id", "big", "amount", "state", "ssn"], ["int32", "int64", "float64", "string", "string"], ["ssn"])
GOOD = {"id": [1, 2, 3], "big": [1, 2, 3], "amount": [0.5, 1.5, 2.5], "state": ["CA", "NY", "TX"],
        "ssn": ["111", "222", "333"]}


def batch(**changes):
    out = dict(GOOD)
    for k, v in changes.items():
        if v is None:
            del out[k]
        else:
            out[k] = v
    return out


# Checks run in this order: per column in schema order its presence, list
# construction and element conversion; then num_rows against the row group
# limit; then every column's length against num_rows.
@pytest.mark.parametrize(
    "columns, num_rows, error, message",
    [
        (batch(state=None), 3, RuntimeError, "^Missing column: state$"),
        (batch(state=None, id=[None] * 3), 3, TypeError, missing_value_not_nullable("id", 0, "int32")),  # id comes first in schema order
        (batch(id=None, state=None), 3, RuntimeError, "^Missing column: id$"),
        (batch(id=5), 3, TypeError, "not iterable"),
        (batch(id=[1, None, 3]), 3, TypeError, missing_value_not_nullable("id", 1, "int32")),
        (batch(id=[1, 1.5, 3]), 3, TypeError, number_wrong_type("id", 1, "int32", "float")),
        (batch(id=[1.0, 2, 3]), 3, TypeError, number_wrong_type("id", 0, "int32", "float")),
        (batch(id=[1, 2**31, 3]), 3, OverflowError, number_out_of_range("id", 1, "int32")),
        (batch(id=[1, -2**31 - 1, 3]), 3, OverflowError, number_out_of_range("id", 1, "int32")),
        (batch(id=["1", 2, 3]), 3, TypeError, number_wrong_type("id", 0, "int32", "str")),
        (batch(big=[1, 2**63, 3]), 3, OverflowError, number_out_of_range("big", 1, "int64")),
        (batch(amount=[1.0, "2", 3.0]), 3, TypeError, number_wrong_type("amount", 1, "float64", "str")),
        (batch(amount=[1.0, None, 3.0]), 3, TypeError, missing_value_not_nullable("amount", 1, "float64")),
        (batch(state=["CA", 1, "TX"]), 3, TypeError, r"^Column 'state' row 1 of the batch must be str or bytes, not int$"),
        (batch(state=["CA", "\ud800", "TX"]), 3, RuntimeError,  # not encodable as UTF-8
         r"^Column 'state' row 1 of the batch is a str that cannot be encoded as UTF-8 \(it holds a lone surrogate\)$"),
        (batch(state=["CA", b"\xff", "TX"]), 3, RuntimeError,
         r"^Column 'state' row 1 of the batch is bytes that are not valid UTF-8 \(string columns hold text\)$"),
        (batch(state=["CA", bytearray(b"N\xc3"), "TX"]), 3, RuntimeError, "^Column 'state' row 1 of the batch is bytes that are not"),
        (batch(ssn=["111", 222, "333"]), 3, TypeError,
         r"^Column 'ssn' row 1 of the batch must be str or bytes, not int \(an encrypted column holds text\)$"),
        (batch(ssn=["111", "\ud800", "333"]), 3, RuntimeError, "^Column 'ssn' row 1 of the batch is a str that cannot be encoded"),
        (batch(ssn=["111", b"\xed\xa0\x80", "333"]), 3, RuntimeError, "^Column 'ssn' row 1 of the batch is bytes that are not"),
        (batch(ssn=["111", "2" * 257, "333"]), 3, RuntimeError,
         r"^Column 'ssn' row 1 of the batch is 257 bytes \(at most 256 for an encrypted column\)$"),
        (batch(ssn=["111", "\u00e9" * 129, "333"]), 3, RuntimeError, "^Column 'ssn' row 1 of the batch is 258 bytes"),
        (batch(ssn=["111", "222\0", "333"]), 3, RuntimeError,
         r"^Column 'ssn' row 1 of the batch ends in a zero byte \(an encrypted value cannot end in one\)$"),
        (batch(id=[1.5] * 3), 100001, TypeError, number_wrong_type("id", 0, "int32", "float")),
        (GOOD, 100001, RuntimeError, "^row_count exceeds ROWS_PER_ROW_GROUP$"),
        (GOOD, 2**32 + 3, RuntimeError, "^row_count exceeds ROWS_PER_ROW_GROUP$"),  # not narrowed to 3
        (GOOD, 2**64 - 1, RuntimeError, "^row_count exceeds ROWS_PER_ROW_GROUP$"),
        (GOOD, 2, RuntimeError, "^Column 'id' has 3 values but num_rows is 2$"),
        (GOOD, 4, RuntimeError, "^Column 'id' has 3 values but num_rows is 4$"),
        (batch(ssn=["111", "222"]), 3, RuntimeError, "^Column 'ssn' has 2 values but num_rows is 3$"),
        (batch(state=["CA"] * 4), 3, RuntimeError, "^Column 'state' has 4 values but num_rows is 3$"),
        (GOOD, -1, TypeError, r"^write_batch\(\): num_rows must be an int from 0 to 18446744073709551615$"),
        (GOOD, 3.0, TypeError, r"^write_batch\(\): num_rows must be int, not float$"),
        ({1: [1]}, 3, TypeError, r"^write_batch\(\): the keys of columns must be str, not int$"),
        ([("id", [1])], 3, TypeError, r"^write_batch\(\): columns must be a dict, not list$"),
    ],
)
def test_refused_batch_writes_nothing(make_writer, path, open_reader, columns, num_rows, error, message):
    names, types, pqc = SCHEMA
    w = make_writer(names, types, pqc)
    w.write_batch(GOOD, 3)
    with pytest.raises(error, match=message):
        w.write_batch(columns, num_rows)
    w.write_batch(batch(id=[4, 5, 6]), 3)
    w.close()
    r = open_reader(path)
    assert r.total_rows() == 6
    got = r.query()
    assert got["id"] == [1, 2, 3, 4, 5, 6]
    assert got["ssn"] == ["111", "222", "333"] * 2


# A value a number or date column cannot hold is named by its column, its
# row and the type expected, never shown (it may be a secret); TypeError
# for another type, OverflowError for an integer out of range.
@pytest.mark.parametrize(
    "type_name, value, error, message",
    [
        ("date32", datetime.date(2020, 1, 1), TypeError, number_wrong_type("v", 1, "date32", "datetime.date")),
        ("date32", "2020-01-01", TypeError, number_wrong_type("v", 1, "date32", "str")),
        ("date32", 2**31, OverflowError, number_out_of_range("v", 1, "date32")),
        ("date32", None, TypeError, missing_value_not_nullable("v", 1, "date32")),
        ("int32", 8.0, TypeError, number_wrong_type("v", 1, "int32", "float")),
        ("int32", "123456789", TypeError, number_wrong_type("v", 1, "int32", "str")),
        ("int32", 123456789012, OverflowError, number_out_of_range("v", 1, "int32")),
        ("int64", -(2**63) - 1, OverflowError, number_out_of_range("v", 1, "int64")),
        ("int64", b"12345", TypeError, number_wrong_type("v", 1, "int64", "bytes")),
        ("float64", "1.25", TypeError, number_wrong_type("v", 1, "float64", "str")),
        ("float32", None, TypeError, missing_value_not_nullable("v", 1, "float32")),
        ("float64", 10**400, OverflowError, number_out_of_range("v", 1, "float64")),
    ],
)
def test_refused_number_names_its_column_row_and_type(make_writer, type_name, value, error, message):
    with make_writer(["v"], [type_name]) as w:
        with pytest.raises(error, match=message) as raised:
            w.write_batch({"v": [1, value, 3]}, 3)
        assert "Unable to cast" not in str(raised.value) and raised.value.__cause__ is None


def test_refused_numpy_numbers(make_writer):
    np = pytest.importorskip("numpy")
    with make_writer(["v"], ["int32"]) as w:
        with pytest.raises(OverflowError, match=number_out_of_range("v", 0, "int32")):
            w.write_batch({"v": [np.int64(2**40)]}, 1)
        with pytest.raises(TypeError, match=number_wrong_type("v", 0, "int32", "numpy.float64")):
            w.write_batch({"v": [np.float64(1)]}, 1)
        w.write_batch({"v": [np.int64(7)]}, 1)


def test_encrypted_value_of_exactly_256_bytes_round_trips(write_file, open_reader):
    values = ["x" * 256, "\u00e9" * 128, "a\0b", ""]
    at = write_file(["s"], ["string"], ["s"], [{"s": values}])
    assert open_reader(at).query() == {"s": values}


def test_mapping_that_is_not_a_dict(write_file, make_writer, path, open_reader):
    class Columns:
        def __init__(self, d):
            self.d = d

        def keys(self):
            return self.d.keys()

        def items(self):
            return self.d.items()

        def __getitem__(self, k):
            return self.d[k]

    w = make_writer(["id"], ["int32"])
    w.write_batch(Columns({"id": [9, 8]}), 2)
    w.close()
    assert open_reader(path).query() == {"id": [9, 8]}


# --- lifecycle ---

def test_close_twice_and_write_after_close(make_writer, path, open_reader):
    w = make_writer(["id"], ["int32"])
    w.write_batch({"id": [1]}, 1)
    w.close()
    size = os.path.getsize(path)
    w.close()
    for columns in ({"id": [2]}, {}):
        with pytest.raises(RuntimeError, match=WRITER_CLOSED):
            w.write_batch(columns, 1)
    assert os.path.getsize(path) == size
    assert open_reader(path).query() == {"id": [1]}


def test_batches_make_row_groups_and_empty_batch(make_writer, path, open_reader):
    w = make_writer(["id", "ssn"], ["int32", "string"], ["ssn"])
    w.write_batch({"id": [1, 2, 3], "ssn": ["a", "b", "c"]}, 3)
    w.write_batch({"id": [], "ssn": []}, 0)
    w.write_batch({"id": [4, 5, 6, 7, 8], "ssn": list("defgh")}, 5)
    w.close()
    r = open_reader(path)
    assert r.total_rows() == 8
    assert r.query() == {"id": [1, 2, 3, 4, 5, 6, 7, 8], "ssn": list("abcdefgh")}


def test_writer_deleted_without_close_leaves_a_complete_file(make_writer, path, open_reader):
    w = make_writer(["id", "ssn"], ["int32", "string"], ["ssn"])
    w.write_batch({"id": [1, 2], "ssn": ["x", "y"]}, 2)
    del w
    gc.collect()
    assert open_reader(path).query() == {"id": [1, 2], "ssn": ["x", "y"]}


# Run in a child process: it lowers its own file size limit so that the row
# group still fits but the tail written by finalisation does not.
FINALIZE_FAILS = r"""
import gc, json, resource, signal, sys
import yalm

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
reported = []
sys.unraisablehook = lambda u: reported.append(f"{u.object}: {type(u.exc_value).__name__}: {u.exc_value}")
pk, sk = yalm.keygen()
kid = yalm.generate_key_id()
# 92 bytes of header, schema and key reference, 28 of row group header and
# a 16010-byte chunk, padded to 16384; the tail needs 104 more.
resource.setrlimit(resource.RLIMIT_FSIZE, (16384 + 50, resource.RLIM_INFINITY))
closed = yalm.Writer(sys.argv[1] + ".a", ["id"], ["int32"], [], pk, kid)
dropped = yalm.Writer(sys.argv[1] + ".b", ["id"], ["int32"], [], pk, kid)
for w in (closed, dropped):
    w.write_batch({"id": list(range(4000))}, 4000)
try:
    closed.close()
    close_error = None
except RuntimeError as e:
    close_error = str(e)
del closed, dropped, w  # both still unfinalised: each destructor tries again
gc.collect()
print(json.dumps({"close_error": close_error, "reported": reported}))
"""


def test_failed_finalisation_is_raised_by_close_and_reported_by_destructor(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", FINALIZE_FAILS, str(tmp_path / "f")], capture_output=True,
                         text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["close_error"] == "Write failed: File too large"
    assert result["reported"] == [
        f"yalm.Writer for {tmp_path / 'f'}.{x}: RuntimeError: Write failed: File too large" for x in "ab"
    ]
    assert os.listdir(tmp_path) == []  # neither a file at the paths nor a temporary


def test_two_threads_share_one_writer(make_writer, path, open_reader):
    w = make_writer(["id", "ssn"], ["int32", "string"], ["ssn"])

    def work(base):
        for b in range(10):
            ids = [base + b * 100 + i for i in range(50)]
            w.write_batch({"id": ids, "ssn": [f"s{v}" for v in ids]}, len(ids))

    run_concurrently(work, (0, 10**6))
    w.close()
    got = open_reader(path).query()
    assert len(got["id"]) == 1000
    assert got["ssn"] == [f"s{v}" for v in got["id"]]
    # Every batch is one intact row group: runs of 50 consecutive ids.
    runs = [got["id"][i:i + 50] for i in range(0, 1000, 50)]
    assert all(run == list(range(run[0], run[0] + 50)) for run in runs)
    assert sorted(got["id"]) == sorted(base + b * 100 + i for base in (0, 10**6) for b in range(10) for i in range(50))
