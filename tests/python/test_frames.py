"""pandas and Arrow: Reader.to_pandas / to_arrow, yalm.write_table, and
read_pandas / read_arrow over many files."""

import datetime
import glob
import json
import os
import re

import pytest

import yalm

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")

STR = pd.Series(["x"]).dtype  # pandas' own dtype for a column of str


def sample_frame(n=10):
    days = [datetime.date(2024, 1, 1) + datetime.timedelta(days=i) for i in range(n)]
    return pd.DataFrame(
        {
            "id": np.arange(n, dtype="int32"),
            "big": np.arange(n, dtype="int64") * 3_000_000_000,
            "f32": np.linspace(-1, 1, n, dtype="float32"),
            "f64": np.r_[np.nan, np.inf, np.linspace(0, 1, n - 2)],
            "day": pd.Series(days, dtype=object),
            "name": pd.Series([f"n\u00e9{i}" for i in range(n)], dtype=STR),
            "ssn": pd.Series([f"{i:09d}" for i in range(n)], dtype=STR),
        }
    )


@pytest.fixture
def write(public_key, key_id):
    def write_(path, data, pqc=(), **kwargs):
        yalm.write_table(path, data, pqc, public_key=public_key, key_id=key_id, **kwargs)
        return path

    return write_


def test_pandas_round_trip_keeps_dtypes_and_values(write, path, open_reader):
    df = sample_frame()
    write(path, df, ["ssn"])
    back = open_reader(path).to_pandas()
    assert list(back.columns) == list(df.columns)  # file order
    assert back.dtypes.to_dict() == df.dtypes.to_dict()
    pd.testing.assert_frame_equal(back, df)
    assert isinstance(back["day"][0], datetime.date)


def test_arrow_types_and_arrow_round_trip(write, path, open_reader):
    write(path, sample_frame(), ["ssn"])
    table = open_reader(path).to_arrow()
    assert [str(t) for t in table.schema.types] == ["int32", "int64", "float", "double", "date32[day]", "string", "string"]
    again = str(path) + ".2.yalm"
    write(again, table, ["ssn"])
    back = open_reader(again).to_arrow()
    assert back.schema == table.schema
    pd.testing.assert_frame_equal(back.to_pandas(), table.to_pandas())  # NaN equal to NaN


def test_to_pandas_matches_query(write, path, open_reader):
    write(path, sample_frame(50), ["ssn"], row_group_size=7)
    r = open_reader(path)
    for where in ({}, {"id": 33}, {"id": 999}):
        frame = r.to_pandas(where=where)
        expected = pd.DataFrame(r.query(where=where))[list(frame.columns)]
        expected["day"] = [datetime.date(1970, 1, 1) + datetime.timedelta(days=d) for d in expected["day"]]
        pd.testing.assert_frame_equal(frame, expected, check_dtype=False, check_index_type=False)


def test_empty_result_keeps_dtypes_and_projection(write, path, open_reader):
    df = sample_frame()
    write(path, df, ["ssn"])
    r = open_reader(path, with_key=False)
    none = r.to_pandas(where={"id": -5})
    assert len(none) == 0 and none.dtypes.to_dict() == df.dtypes.to_dict()
    some = r.to_pandas(columns=["name", "id"], where={"id": 4})  # no key: ssn not asked for
    assert list(some.columns) == ["name", "id"] and some.to_dict("list") == {"name": ["n\u00e94"], "id": [4]}
    assert r.to_arrow(columns=["big"]).column_names == ["big"]
    assert r.to_pandas(columns=[]).shape == (10, 0)


@pytest.mark.parametrize(
    "where, error, message",
    [
        ({"nope": 1}, KeyError, "nope"),
        ({"name": 1}, ValueError, "'name' is a string column; the value must be a str, not int"),
        ({"big": "1"}, ValueError, "'big' is an int64 column; the value must be an int, not str"),
        ({"ssn": "1"}, ValueError, "'ssn' is an encrypted column"),
        ({"id": 1.0}, ValueError, "the value must be an int, not float"),
        ({"id": np.float64(1)}, ValueError, "the value must be an int, not float64"),
        ({"id": True}, ValueError, "the value must be an int, not bool"),
        ({"id": np.True_}, ValueError, "the value must be an int, not bool"),
        ({"id": None}, ValueError, "is_null"),
        ({"id": 2**31}, ValueError, "must be an int32, not 2147483648"),
        ({"id": np.int64(-2**31 - 1)}, ValueError, "must be an int32, not -2147483649"),
        ([("id", 1)], TypeError, "where must be a dict"),
    ],
)
def test_frame_where_refuses_what_it_cannot_filter(write, path, open_reader, where, error, message):
    write(path, sample_frame(), ["ssn"])
    with pytest.raises(error, match=message):
        open_reader(path).to_pandas(where=where)


@pytest.mark.parametrize("value", [np.int32(2), np.int64(2), np.uint8(2), np.int16(2)])
def test_frame_where_takes_numpy_integers_as_query_does(write, path, open_reader, secret_key, value):
    write(path, sample_frame(), ["ssn"])
    r = open_reader(path)
    assert r.query(where={"id": value})["id"] == [2]
    assert r.to_pandas(where={"id": value})["ssn"].tolist() == ["000000002"]
    assert r.to_arrow(where={"id": value}).column("id").to_pylist() == [2]
    assert yalm.read_pandas(path, secret_key=secret_key, where={"id": value})["id"].tolist() == [2]
    assert yalm.read_arrow(path, where={"id": value}, columns=["id"]).num_rows == 1


def test_write_table_splits_into_row_groups(write, path, open_reader, capsys):
    n = yalm.ROWS_PER_RG * 2 + 1
    write(path, pd.DataFrame({"id": np.arange(n, dtype="int32")}), progress=True)
    assert "writing: 100%" in capsys.readouterr().err
    with yalm.Reader(path) as r:
        assert [g["rows"] for g in r.info()["row_groups"]] == [100000, 100000, 1]
    other = str(path) + ".small.yalm"
    write(other, pd.DataFrame({"id": np.arange(10, dtype="int32")}), row_group_size=4)
    with yalm.Reader(other) as r:
        assert [g["rows"] for g in r.info()["row_groups"]] == [4, 4, 2]
        assert r.to_pandas()["id"].tolist() == list(range(10))
    for bad in (0, yalm.ROWS_PER_RG + 1, 2.5):
        with pytest.raises(ValueError, match="row_group_size"):
            write(other, pd.DataFrame({"id": [1]}), row_group_size=bad)


def test_accepted_inputs_and_their_logical_types(write, path, open_reader):
    df = pd.DataFrame(
        {
            "i8": np.array([1, -2], dtype="int8"),
            "u16": np.array([1, 65535], dtype="uint16"),
            "u32": np.array([1, 2**32 - 1], dtype="uint32"),
            "nullable": pd.array([1, 2], dtype="Int64"),
            "cat": pd.Categorical(["x", "y"]),
            "ts": pd.to_datetime(["2020-02-29", "1969-12-31"]),
            "arrow": pd.array([1.5, 2.5], dtype=pd.ArrowDtype(pa.float32())),
        },
    )
    write(path, df)
    schema = open_reader(path).schema()
    assert [c["type"] for c in schema] == ["int32", "int32", "int64", "int64", "string", "int64", "float32"]
    assert [c.get("logical", {}).get("type") for c in schema] == [
        "int8", "uint16", "uint32", None, "dictionary<values=string, indices=int32, ordered=0>",
        str(pa.timestamp(np.datetime_data(df["ts"].dtype)[0])), None]
    back = open_reader(path).to_pandas()
    # Every dtype as it went in (an Arrow-backed float comes back as numpy's).
    pd.testing.assert_frame_equal(back, df.astype({"arrow": "float32", "nullable": "int64"}))


@pytest.mark.parametrize(
    "frame, pqc, error, message",
    [
        (pd.DataFrame({"o": ["a", 1]}, dtype=object), (), TypeError, "type int"),
        (pd.DataFrame({"o": ["a", datetime.date(2020, 1, 1)]}, dtype=object), (), TypeError, "mixes"),
        (pd.DataFrame({0: [1]}), (), TypeError, "column names must be str"),
        (pd.DataFrame([[1, 2]], columns=["a", "a"]), (), ValueError, "appears twice"),
        (pd.DataFrame(), (), ValueError, "no columns"),
        (pd.DataFrame({"n": ["1"]}), ["nn"], KeyError, "'nn', which is not a column; the columns are 'n'"),
        (pd.DataFrame({"n": ["1"]}), "n", TypeError, "not a single string"),
        ([{"id": 1}], (), TypeError, "not list"),
    ],
)
def test_write_table_refuses_clearly(write, path, frame, pqc, error, message):
    with pytest.raises(error, match=message):
        write(path, frame, pqc)
    assert not os.path.exists(path)


def test_failed_write_keeps_the_old_file_and_leaves_no_temporary(write, path, open_reader):
    write(path, pd.DataFrame({"id": np.array([1], dtype="int32"), "ssn": ["old"]}), ["ssn"])
    # The second row group holds a value too long for an encrypted slot.
    df = pd.DataFrame({"id": np.arange(4, dtype="int32"), "ssn": ["a", "b", "c", "x" * 300]})
    with pytest.raises(RuntimeError, match="at most 256"):
        write(path, df, ["ssn"], row_group_size=2, pqc_width=256)
    assert open_reader(path).query() == {"id": [1], "ssn": ["old"]}
    assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)]


def test_read_many_files(write, tmp_path, secret_key, capsys):
    for i in range(3):
        write(str(tmp_path / f"part-{i}.yalm"), pd.DataFrame({"id": np.arange(i * 10, i * 10 + 10, dtype="int32"), "ssn": [f"s{i}"] * 10}), ["ssn"])
    pattern = str(tmp_path / "part-*.yalm")
    frame = yalm.read_pandas(pattern, secret_key=secret_key, progress=True)
    assert frame["id"].tolist() == list(range(30)) and frame.index.tolist() == list(range(30))
    assert "3/3" in capsys.readouterr().err  # the progress bar
    table = yalm.read_arrow(sorted(glob.glob(pattern)), where={"id": 15}, columns=["id"])  # no key needed
    assert table.to_pydict() == {"id": [15]}
    write(str(tmp_path / "odd.yalm"), pd.DataFrame({"other": ["x"]}))
    with pytest.raises(ValueError, match="another schema"):
        yalm.read_pandas([glob.glob(pattern)[0], str(tmp_path / "odd.yalm")])
    with pytest.raises(FileNotFoundError):
        yalm.read_pandas(str(tmp_path / "none-*.yalm"))


def test_read_a_directory_of_files(write, tmp_path, secret_key):
    data = tmp_path / "data"
    data.mkdir()
    for i in (2, 0, 1):  # written out of order: read in the order of their names
        write(str(data / f"part-{i}.yalm"), pd.DataFrame({"id": np.array([i], dtype="int32"), "ssn": [f"s{i}"]}),
              ["ssn"])
    (data / "notes.txt").write_text("not a .yalm file")
    (data / "sub.yalm").mkdir()  # a directory is no file, whatever its name
    assert yalm.read_pandas(data, secret_key=secret_key)["id"].tolist() == [0, 1, 2]
    assert yalm.read_arrow([str(data), data / "part-0.yalm"], columns=["id"]).to_pydict() == {"id": [0, 1, 2, 0]}


@pytest.mark.parametrize("read", [yalm.read_pandas, yalm.read_arrow])
@pytest.mark.parametrize("what", ["directory", "pattern"])
def test_nothing_to_read_says_what_matched_nothing(tmp_path, read, what):
    (tmp_path / "other.txt").write_text("x")
    given = str(tmp_path) if what == "directory" else str(tmp_path / "*.yalm")
    message = (f"no .yalm file in the directory {given!r}" if what == "directory"
               else f"no file matches the pattern {given!r}")
    with pytest.raises(FileNotFoundError, match="^" + re.escape(message)):
        read(given)


@pytest.mark.parametrize(
    "values, pqc, message",
    [
        (["a", "b", "c", "d", "x" * 300], ["ssn"], "Column 'ssn' row 4 of the table is 300 bytes (at most 256"),
        (["a", "b", "c\0", "d", "e"], ["ssn"], "Column 'ssn' row 2 of the table ends in a zero byte"),
        (["a", "b", "c", "\ud800", "e"], [], "Column 'ssn' row 3 of the table is a str that cannot be encoded"),
        (["a", "b", "c", "d", "\ud800"], ["ssn"], "Column 'ssn' row 4 of the table is a str that cannot be encoded"),
    ],
)
def test_write_table_names_the_row_of_the_table(write, path, values, pqc, message):
    # In row groups of two rows: row 4 of the table is row 0 of its batch.
    frame = pd.DataFrame({"id": np.arange(5, dtype="int32"), "ssn": pd.Series(values, dtype=object)})
    with pytest.raises((RuntimeError, TypeError), match="^" + re.escape(message)) as caught:
        write(path, frame, pqc, row_group_size=2, pqc_width=256)
    assert (caught.value.column, caught.value.row) == ("ssn", int(re.search(r"row (\d+)", message)[1]))


def test_secret_key_from_a_key_file(write, tmp_path, key_pair, key_id):
    files = yalm.save_keypair(tmp_path / "keys", *key_pair, key_id)
    at = write(str(tmp_path / "k.yalm"), pd.DataFrame({"ssn": ["1", "2"]}), ["ssn"])
    assert yalm.read_pandas(at, secret_key=files.secret_key)["ssn"].tolist() == ["1", "2"]


@pytest.mark.parametrize("pqc", [[], ["s"]])
@pytest.mark.parametrize(
    "bad",
    [b"\xff", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf0\x9f\x98", b"a\x80"],
    ids=["invalid byte", "overlong 2", "overlong 3", "surrogate", "above U+10FFFF", "cut short", "stray continuation"],
)
def test_strings_that_are_not_utf8_raise_as_query_does(write_file, open_reader, plant_value, pqc, bad):
    good = "\u00e9\u20ac\U0001F600 ok"
    at = write_file(["id", "s"], ["int32", "string"], pqc, [{"id": [1, 2], "s": [good, "x" * len(bad)]}])
    plant_value(at, "s", 1, bad)
    r = open_reader(at)
    for read in (r.query, r.to_pandas, r.to_arrow):
        with pytest.raises(UnicodeDecodeError):
            read()
    assert r.to_pandas(where={"id": 1})["s"].tolist() == [good]
    assert r.to_arrow(where={"id": 1}).column("s").to_pylist() == [good]


# Day numbers of date32 beyond what datetime.date holds (years 1 to 9999);
# date32 is written from a day number, so a file can hold them.
FAR_DAYS = {"before year 1": -719163, "first": -719162, "epoch": 0, "last": 2932896, "year 10000": 2932897,
            "largest": 2**31 - 1}


def test_dates_outside_datetime_come_back_as_one_type_in_every_reader(write_file, open_reader, capsys):
    from yalm import cli

    days = list(FAR_DAYS.values())
    at = write_file(["id", "d"], ["int32", "date32"], batches=[{"id": list(range(len(days))), "d": days}])
    r = open_reader(at)
    assert r.query()["d"] == days  # day numbers, as always
    table = r.to_arrow()
    assert table.schema.field("d").type == pa.date32()
    assert table.column("d").cast(pa.int32()).to_pylist() == days
    assert yalm.read_arrow(at).column("d").cast(pa.int32()).to_pylist() == days
    message = "column 'd' holds day -719163 (counted from 1970-01-01), a date outside the years 1 to 9999"
    for read in (r.to_pandas, lambda: yalm.read_pandas(at)):
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            read()
    inside = r.to_pandas(where={"id": 3})["d"].tolist()
    assert inside == [datetime.date(9999, 12, 31)]
    # The command line prints every date as an ISO date, the years past
    # 9999 (and before 1) in the expanded form with a sign.
    assert cli.main(["query", at, "--columns", "d", "--format", "json"]) == 0
    assert [row["d"] for row in json.loads(capsys.readouterr().out)] == [
        "+0000-12-31", "0001-01-01", "1970-01-01", "9999-12-31", "+10000-01-01", "+5881580-07-11"]
    assert cli.main(["inspect", at]) == 0
    assert "d +0000-12-31..+5881580-07-11" in capsys.readouterr().out


# The schema's type byte of the column after "id" (see test_reader.py).
SECOND_TYPE_AT = 48 + 2 + 1 + len("id") + 7 + 1 + len("x")


def test_column_of_a_type_yalm_cannot_convert_is_named(write_file):
    at = write_file(["id", "x"], ["int32", "int32"], batches=[{"id": [1, 2], "x": [3, 4]}])
    with open(at, "r+b") as f:
        f.seek(SECOND_TYPE_AT)
        f.write(bytes([9]))
    try:
        r = yalm.Reader(at)
    except RuntimeError as e:  # a reader that refuses unknown type codes outright
        assert str(e).startswith("Corrupt file")
        return
    assert r.schema()[1]["type"] == "unknown (9)"
    for read in (r.to_pandas, r.to_arrow):
        with pytest.raises(ValueError, match=r"^column 'x' has a type yalm cannot convert: unknown \(9\)$"):
            read()
    assert r.to_arrow(columns=["id"]).column("id").to_pylist() == [1, 2]
