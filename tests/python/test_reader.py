"""yalm.Reader: opening, keys, schema, queries and their filters."""

import datetime
import pathlib
import random
import struct

import pytest

import yalm
from messages import CORRUPT_CHUNK, NEEDS_KEY, TAMPERED, user_doc
from threads import run_concurrently


QUERY_DOC = """
Query the file. Returns a dict of column_name -> list of values. Filters
run over the columns that are not encrypted before anything is decrypted:
encrypted values are decrypted only for the rows that pass, and row groups
whose statistics rule the filter out are not read.

Args:
    where: Optional dict of {column_name: value} equalities, ANDed, on
           columns that are not encrypted; an entry that names no such
           column or gives a value of another type raises.
    columns: Optional list of the columns to return, in that order.
    filters: Optional list of (column, op, value) tuples, ANDed, or a list
           of such lists, ORed. Ops: "==" (or "="), "!=", "<", "<=", ">",
           ">=", "in" and "not in" (with a list of values), and the null
           tests (column, "is_null") and (column, "is_not_null"). Values:
           int, float, str, datetime.date (or a day number) for date32.
           A comparison with a null is false ("not in" keeps nulls). A
           NaN, in the row or as the value, makes "==", "<", "<=", ">" and
           ">=" false and "!=" true, but "in" keeps a NaN row when its list
           holds a NaN (and "not in" drops it), as pyarrow's filters do;
           ints and floats are compared exactly; strings by their bytes.
           A column of a logical type takes values of its type: datetime
           (zoned for a zoned column, naive for a naive one), pd.Timestamp
           or np.datetime64 for timestamps, datetime.time, timedelta,
           Decimal (or int) for decimals, bool, bytes; each is compared
           exactly (a bound between two ticks of the unit or finer than
           the decimal's scale keeps the values on its side).

Values: int, float and str for the six stored types, a day number (int)
for date32 (an encrypted column's as its type's); for a logical type the
natural Python object: datetime (zoned as the column is; pd.Timestamp for
nanoseconds), datetime.date, datetime.time, timedelta, Decimal, bool, bytes,
int, float or str.

Example:
    # All rows
    data = reader.query()

    # Filtered rows (lazy decryption)
    data = reader.query(where={"state_code": 5})
    data = reader.query(filters=[("amount", ">=", 100), ("state", "in", ["CA", "NY"])])

    df = pd.DataFrame(data)
"""


@pytest.mark.parametrize(
    "method, doc",
    [
        ("__init__", "Open a .yalm file for reading.\n\n"
         "verify_key (keyword, optional): an ML-DSA-65 verify key (load_verify_key()).\n"
         "When given, the signature is checked before the reader is returned (over\n"
         "the file's digest table and tail, a few bytes per block of the file): a\n"
         "file that is not signed, signed by another key pair (the message names\n"
         "both key IDs) or whose tables were changed since it was signed is refused\n"
         "with a RuntimeError. From then on every read is checked against the signed\n"
         "digests, so the reader returns only bytes the signer signed: a block\n"
         "changed since is refused when a query reads it (\"Signed file changed after\n"
         "it was verified\"). info()[\"signature\"] says whether and by which key ID a\n"
         "file is signed, without checking it.\n\n"
         "max_decoded_bytes (keyword, optional): the most bytes one query (query(),\n"
         "to_pandas(), to_arrow()) may decompress from the file's compressed chunks,\n"
         "all row groups together. A small compressed file can describe a large\n"
         "table, so a query's memory follows the table, not the file: with a file\n"
         "from an untrusted source, this caps it. A query that would go past the cap\n"
         "is refused with a RuntimeError before the chunk that would take it there\n"
         "is decompressed. None (the default): no cap. Files without compression\n"
         "decompress nothing.\n\n"
         "threads (keyword, optional): the threads a query decrypts, decompresses and\n"
         "filters on, the calling thread included, from 1 to 1024. None (the\n"
         "default): OMP_NUM_THREADS when it is set, else one per core."),
        ("set_secret_key", "Provide the ML-KEM-768 secret key for PQC column decryption.\n\n"
         "key_id (keyword, optional): the 16-byte key ID of the key pair the secret\n"
         "key belongs to. When given, a file written for another key ID is refused\n"
         "here with a ValueError naming both key IDs, instead of failing later as\n"
         "tampered data."),
        ("total_rows", "Total number of rows in the file."),
        ("schema", "Return schema as a list of column dicts.\n\n"
         "A column of a logical type (a timestamp, a decimal, a bool, ...; or an encrypted column of a type "
         "other than string) also has \"logical\": its entry in the file's metadata, whose \"type\" is the "
         "Arrow type's name (timestamp[us, tz=UTC], decimal128(12, 2), ...)."),
        ("query", QUERY_DOC),
        ("read_structural", "Read only structural (unencrypted) columns at full speed."),
    ],
)
def test_docstrings(method, doc):
    assert user_doc(getattr(yalm.Reader, method)) == doc + "\n"


def test_docstring_example(example_file, open_reader):
    r = open_reader(example_file)
    got = r.query(where={"id": 1})
    assert got == {"id": [1], "ssn": ["111"], "state": ["CA"]}
    assert list(got) == ["id", "ssn", "state"]
    assert r.query() == r.read_structural() == {"id": [1, 2, 3], "ssn": ["111", "222", "333"],
                                                "state": ["CA", "NY", "TX"]}
    assert r.schema() == [
        {"name": "id", "encrypted": False, "nullable": False, "max_bytes": 0, "type": "int32"},
        {"name": "state", "encrypted": False, "nullable": False, "max_bytes": 0, "type": "string"},
        {"name": "ssn", "encrypted": True, "nullable": False, "max_bytes": 256, "type": "string"},
    ]
    assert type(r.total_rows()) is int and r.total_rows() == 3


def test_round_trip_of_every_type(write_file, open_reader):
    names = ["i32", "i64", "f32", "f64", "d32", "s", "secret"]
    types = ["int32", "int64", "float32", "float64", "date32", "string", "string"]
    b1 = {"i32": [-2**31, 0, 2**31 - 1], "i64": [-2**63, 2**32 + 5, 2**63 - 1],
          "f32": [0.1, -1.5, 3.4028234663852886e38], "f64": [0.1, -2.5e-308, float("inf")],
          "d32": [0, 19000, -1], "s": ["", "\u00e9t\u00e9", "x" * 1000], "secret": ["", "\U0001f512", "x" * 256]}
    b2 = {"i32": [7], "i64": [8], "f32": [1], "f64": [2], "d32": [3], "s": ["a\0b"], "secret": ["k"]}
    got = open_reader(write_file(names, types, ["secret"], [b1, b2])).query()
    assert got == {
        "d32": [0, 19000, -1, 3],
        "f32": [0.10000000149011612, -1.5, 3.4028234663852886e38, 1.0],
        "f64": [0.1, -2.5e-308, float("inf"), 2.0],
        "i32": [-2**31, 0, 2**31 - 1, 7],
        "i64": [-2**63, 2**32 + 5, 2**63 - 1, 8],
        "s": ["", "\u00e9t\u00e9", "x" * 1000, "a\0b"],
        "secret": ["", "\U0001f512", "x" * 256, "k"],
    }
    assert [type(got[n][0]) for n in names] == [int, int, float, float, int, str, str]


def test_float_nan_round_trips(write_file, open_reader):
    got = open_reader(write_file(["f"], ["float64"], batches=[{"f": [float("nan")]}])).query()
    assert got["f"][0] != got["f"][0]


def test_keys_in_byte_order_not_schema_order(write_file, open_reader):
    names = ["a", "B", "\u00e9", "_", "A1", "ab"]
    at = write_file(names, ["int32"] * 6, batches=[{n: [i] for i, n in enumerate(names)}])
    got = open_reader(at).query()
    assert list(got) == ["A1", "B", "_", "a", "ab", "\u00e9"]
    assert [c["name"] for c in open_reader(at).schema()] == names


# --- keys ---

def test_keys_needed_only_when_encrypted_rows_are_returned(example_file, write_file, open_reader):
    r = open_reader(example_file, with_key=False)
    with pytest.raises(RuntimeError, match=NEEDS_KEY):
        r.query()
    with pytest.raises(RuntimeError, match=NEEDS_KEY):
        r.read_structural()
    with pytest.raises(RuntimeError, match=NEEDS_KEY):
        r.query(where={"id": 2})
    assert r.query(where={"id": 42}) == {"id": [], "ssn": [], "state": []}
    assert r.schema()[2]["encrypted"] and r.total_rows() == 3
    plain = write_file(["id"], ["int32"], batches=[{"id": [5]}], at=example_file + ".plain")
    assert open_reader(plain, with_key=False).query() == {"id": [5]}


def test_secret_key_lengths_and_replacement(example_file, secret_key):
    r = yalm.Reader(example_file)
    other_pk, other_sk = yalm.keygen()
    for bad in (secret_key[:-1], secret_key + b"\0", b""):
        with pytest.raises(RuntimeError, match="^secret_key must be 2400 bytes$"):
            r.set_secret_key(bad)
    with pytest.raises(TypeError):
        r.set_secret_key(bytearray(secret_key))
    with pytest.raises(RuntimeError, match=NEEDS_KEY):  # the failed calls set no key
        r.query()
    r.set_secret_key(secret_key)
    with pytest.raises(RuntimeError, match="^secret_key must be 2400 bytes$"):
        r.set_secret_key(secret_key[:2399])
    assert r.query(where={"id": 3})["ssn"] == ["333"]  # the good key was kept
    r.set_secret_key(secret_key=other_sk)  # a wrong key of the right length: detected on decryption
    with pytest.raises(RuntimeError, match=TAMPERED):
        r.query()
    r.set_secret_key(secret_key)
    assert r.query()["ssn"] == ["111", "222", "333"]


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "^Cannot open: "),
        (b"", None),
        (b"not a yalm file" * 100, None),
    ],
)
def test_unreadable_files(tmp_path, content, message):
    at = str(tmp_path / "bad.yalm")
    if content is not None:
        with open(at, "wb") as f:
            f.write(content)
    with pytest.raises(RuntimeError, match=message):
        yalm.Reader(at)


def test_damaged_encrypted_value_is_detected_when_returned(example_file, open_reader):
    # In this file Section 2 starts at 4096: run prefix (6 bytes), page header
    # (12 bytes), then one 272-byte slot per row; damage the slot of id 2.
    data = bytearray(pathlib.Path(example_file).read_bytes())
    data[4096 + 6 + 12 + 272] ^= 1
    with open(example_file, "wb") as f:
        f.write(data)
    r = open_reader(example_file)
    assert r.query(where={"id": 1})["ssn"] == ["111"]  # damage in a row not returned goes unnoticed
    with pytest.raises(RuntimeError, match=TAMPERED):
        r.query(where={"id": 2})


def patch(at, offset, value):
    with open(at, "r+b") as f:
        f.seek(offset)
        f.write(value)


# The schema block starts at byte 48: a 2-byte count, then per column a
# 1-byte name length, the name, and 7 more bytes.
def test_file_with_duplicate_column_names_is_refused(write_file, open_reader):
    at = write_file(["a", "b"], ["int32", "int32"], batches=[{"a": [1], "b": [2]}])
    patch(at, 48 + 2 + 1 + 1 + 7 + 1, b"a")
    with pytest.raises(RuntimeError, match="Duplicate column name: a"):
        open_reader(at).query()


def test_column_name_that_is_not_utf8_raises_unicode_decode_error(write_file, open_reader):
    at = write_file(["a", "b"], ["int32", "int32"], batches=[{"a": [1], "b": [2]}])
    patch(at, 48 + 2 + 1, b"\xff")
    r = open_reader(at)
    with pytest.raises(UnicodeDecodeError):
        r.schema()
    with pytest.raises(UnicodeDecodeError):
        r.query()


def test_chunk_missing_a_value_is_refused_for_every_row(write_file, open_reader):
    # id chunk at 48 + 21 + 32 + 28 = 129 (22 bytes), then the f chunk, whose
    # byte length (at 151 + 2) is cut from 24 to 16: row 2 has no value.
    at = write_file(["id", "f"], ["int32", "float64"], batches=[{"id": [1, 2, 3], "f": [0.5, 1.5, 2.5]}])
    patch(at, 153, struct.pack("<Q", 16))
    r = open_reader(at)
    for where in ({"id": 1}, {}):
        with pytest.raises(RuntimeError, match=CORRUPT_CHUNK):
            r.query(where=where)


# --- where ---

@pytest.mark.parametrize(
    "where, ids",
    [
        ({}, [1, 2, 3]),
        ({"id": 2}, [2]),
        ({"id": 4}, []),
        ({"id": -2**31}, []),
        ({"state": "CA"}, [1]),  # equality on every clear type
        ({"state": "ca"}, []),
        ({"id": 2, "code": 20}, [2]),
        ({"id": 2, "code": 30}, []),
        ({"code": 30, "id": 3}, [3]),
        ({"day": 19001}, [2]),
        ({"day": datetime.date(2022, 1, 10)}, [3]),
        ({"big": 2**40}, [2]),
        ({"big": -2**63, "state": "TX"}, [3]),
        ({"amt": 1.5}, [2]),
        ({"amt": 2}, []),
    ],
)
def test_where_filters(write_file, open_reader, where, ids):
    at = write_file(["id", "state", "ssn", "code", "day", "big", "amt"],
                    ["int32", "string", "string", "int32", "date32", "int64", "float64"], ["ssn"],
                    [{"id": [1, 2, 3], "state": ["CA", "NY", "TX"], "ssn": ["111", "222", "333"],
                      "code": [10, 20, 30], "day": [19000, 19001, 19002], "big": [2, 2**40, -2**63],
                      "amt": [0.5, 1.5, 2.5]}])
    r = open_reader(at)
    got = r.query(where=where)
    assert got["id"] == ids
    assert got["ssn"] == [f"{i}" * 3 for i in ids]
    assert got["state"] == [["CA", "NY", "TX"][i - 1] for i in ids]
    assert r._last_scan()["values_decrypted"] == len(ids)  # only the rows that pass


@pytest.mark.parametrize(
    "where, error, message",
    [
        # An entry the query cannot apply is refused, never passed over.
        ({"id": 2.0}, ValueError, r"^where: 'id' is an int32 column; the value must be an int, not float$"),
        ({"id": True}, ValueError, r"^where: 'id' is an int32 column; the value must be an int, not bool$"),
        ({"id": "1"}, ValueError, r"^where: 'id' is an int32 column; the value must be an int, not str$"),
        ({"id": 2**31}, ValueError, r"^where: the value for 'id' must be an int32, not 2147483648$"),
        ({"id": None}, ValueError, r"^where: None is no value to compare 'id' with; test for missing values"),
        ({"state": 1}, ValueError, r"^where: 'state' is a string column; the value must be a str, not int$"),
        ({"ssn": "111"}, ValueError, r"^where: 'ssn' is an encrypted column; "),
        ({"nope": 1.5}, KeyError, r"where names no column of the file: 'nope' \(the columns are 'id', 'state', "),
        ({"nope": object(), "id": 3}, KeyError, r"where names no column of the file: 'nope'"),
        ({1: 1}, KeyError, r"where names no column of the file: 1 "),
        (None, TypeError, r"^query\(\): where must be dict, not None$"),
        ([("id", 1)], TypeError, r"^query\(\): where must be dict, not list$"),
    ],
)
def test_where_errors(example_file, open_reader, where, error, message):
    r = open_reader(example_file)
    with pytest.raises(error, match=message):
        r.query(where)
    with pytest.raises(error, match=message):
        r.query(where, filters=[("id", ">", 0)])
    assert r.query(where={"id": 3})["ssn"] == ["333"]  # the reader stays usable


def test_default_where_is_not_shared_state(example_file, open_reader):
    r = open_reader(example_file)
    r.query(where={"id": 1})
    assert r.query()["id"] == [1, 2, 3]
    assert r.query({"id": 1})["id"] == [1]


# --- bytes that are not UTF-8 ---

@pytest.mark.parametrize("pqc", [[], ["s"]])
def test_values_that_are_not_utf8_raise_unicode_decode_error(write_file, open_reader, plant_value, pqc):
    at = write_file(["id", "s"], ["int32", "string"], pqc, [{"id": [1, 2], "s": [b"ok", b"xx"]}])
    plant_value(at, "s", 1, b"\xff\xfe")  # as a file of other software may hold it
    r = open_reader(at)
    with pytest.raises(UnicodeDecodeError):
        r.query()
    assert r.query(where={"id": 1}) == {"id": [1], "s": ["ok"]}


# --- threads ---

def test_two_threads_share_one_reader(write_file, open_reader):
    n, groups = 1000, 6
    at = write_file(["id", "ssn"], ["int32", "string"], ["ssn"],
                    [{"id": list(range(b * n, (b + 1) * n)), "ssn": [f"s{i}" for i in range(b * n, (b + 1) * n)]}
                     for b in range(groups)])
    r = open_reader(at)
    everything = r.query()

    def work(seed):
        rnd = random.Random(seed)
        for _ in range(40):
            i = rnd.randrange(groups * n)
            assert r.query(where={"id": i}) == {"id": [i], "ssn": [f"s{i}"]}
            assert r.query() == everything

    run_concurrently(work, range(2))


# --- random data against a model ---

def test_random_batches_against_a_model(write_file, open_reader):
    rnd = random.Random(20240611)
    names = ["id", "grp", "amt", "f32", "day", "big", "state", "ssn", "note"]
    types = ["int32", "int32", "float64", "float32", "date32", "int64", "string", "string", "string"]
    alphabet = "abcXYZ \u00e9\u4e2d\U0001f600"
    rows = []
    batches = []
    for size in (0, 1, 57, 5000, 300):  # 5000 rows span two encrypted pages
        b = {n: [] for n in names}
        for _ in range(size):
            row = {
                "id": rnd.randrange(-5, 40), "grp": rnd.choice([-2**31, 0, 7, 2**31 - 1]),
                "amt": rnd.uniform(-1e6, 1e6), "f32": struct.unpack("<f", struct.pack("<f", rnd.uniform(-9, 9)))[0],
                "day": rnd.randrange(-1000, 30000), "big": rnd.randrange(-2**63, 2**63),
                "state": "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 4))),
                "ssn": "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 12))).rstrip("\0"),
                "note": "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 30))),
            }
            rows.append(row)
            for n in names:
                b[n].append(row[n])
        batches.append(b)
    # Written column order differs from byte order on purpose.
    at = write_file(names, types, ["ssn", "note"], batches)
    r = open_reader(at)
    assert r.total_rows() == len(rows)

    def expected(where):
        keep = [row for row in rows if all(row[k] == v for k, v in where.items())]
        return {n: [row[n] for row in keep] for n in sorted(names)}

    for where in ({}, {"id": 3}, {"id": -5}, {"grp": 7}, {"id": 10, "grp": 0}, {"grp": 2**31 - 1, "state": "a"},
                  {"id": 1000}, {"big": 1, "amt": 2.5}):
        got = r.query(where=where)
        assert list(got) == sorted(names)
        assert got == expected(where), where
