"""Datasets: yalm.write_dataset's hive-style directories, and the many-file
readers over a directory: discovery, typed partition columns, pruning by
directories and statistics (counted), files of different schemas."""

import datetime
import os
import re

import pytest

import yalm

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")
pytest.importorskip("fsspec")
from yalm import _dataset  # noqa: E402


def table(n=12):
    ids = np.arange(n, dtype="int32")
    return pd.DataFrame({
        "year": 2020 + ids % 2, "month": 1 + ids % 3, "id": ids, "amount": ids * 1.5,
        "ssn": [f"ssn-{i}" for i in ids],
    })


@pytest.fixture
def write(key_pair, key_id):
    def write_(base, data, **kwargs):
        return yalm.write_dataset(base, data, ["ssn"], public_key=key_pair[0], key_id=key_id, **kwargs)
    return write_


def by_id(frame):
    return frame.sort_values("id").reset_index(drop=True)


def files_under(base):
    return sorted(os.path.relpath(os.path.join(d, f), base) for d, _, fs in os.walk(base) for f in fs)


@pytest.mark.parametrize("partition_cols", [[], ["year"], ["year", "month"]])
def test_round_trip(write, tmp_path, secret_key, partition_cols):
    data = table()
    written = write(tmp_path / "ds", data, partition_cols=partition_cols)
    assert sorted(os.path.relpath(p, tmp_path / "ds") for p in written) == files_under(tmp_path / "ds")
    depth = {len(p.split(os.sep)) - 1 for p in files_under(tmp_path / "ds")}
    assert depth == {len(partition_cols)}
    for path in written:
        with yalm.Reader(path) as r:  # partition columns live in the directory names only
            assert [c["name"] for c in r.schema()] == [c for c in data.columns if c not in partition_cols]
    back = yalm.read_pandas(tmp_path / "ds", secret_key=secret_key)
    expected = data[[c for c in data.columns if c not in partition_cols] + partition_cols]
    pd.testing.assert_frame_equal(by_id(back), expected, check_dtype=False)
    assert all(back[c].dtype == "int32" for c in partition_cols)
    arrow = yalm.read_arrow(str(tmp_path / "ds"), columns=["id", *partition_cols])
    assert arrow.column_names == ["id", *partition_cols]


def test_appending_replacing_and_files_of_at_most_n_rows(write, tmp_path, secret_key):
    base = tmp_path / "ds"
    first = write(base, table(10), partition_cols=["year"], max_rows_per_file=2)
    assert len(first) == 6  # 5 rows per year: files of 2, 2 and 1
    with pytest.raises(FileExistsError, match="already holds 6 .yalm file"):
        write(base, table(10), partition_cols=["year"])
    second = write(base, table(10), partition_cols=["year"], existing_data_behavior="append")
    assert set(first).isdisjoint(second) and len(files_under(base)) == 8
    assert len(yalm.read_pandas(base, columns=["id"])) == 20
    # Only the partitions written are replaced.
    newer = table(10).query("year == 2021").assign(amount=-1.0)
    write(base, newer, partition_cols=["year"], existing_data_behavior="delete_matching")
    back = yalm.read_pandas(base, secret_key=secret_key)
    assert sorted(back.query("year == 2021")["amount"]) == [-1.0] * 5
    assert len(back.query("year == 2020")) == 10
    with pytest.raises(ValueError, match="existing_data_behavior must be one of"):
        write(base, table(), existing_data_behavior="overwrite")


ODD = ["a/b", "..", "../..", "x=y", "with space", "ünïcødé", "", "%41", "nul\0byte", "_x", ".hidden",
       "__HIVE_DEFAULT_PARTITION__", None]


def test_odd_partition_values_are_escaped_and_read_back(write, tmp_path):
    base = tmp_path / "ds"
    data = pd.DataFrame({"k": pd.Series(ODD, dtype=object), "id": np.arange(len(ODD), dtype="int32"),
                         "ssn": ["s"] * len(ODD)})
    write(base, data, partition_cols=["k"])
    directories = sorted(os.listdir(base))
    assert len(directories) == len(ODD) and all(d.startswith("k=") for d in directories)
    assert all(len(p.split(os.sep)) == 2 for p in files_under(base))  # nothing outside its directory
    assert "k=__HIVE_DEFAULT_PARTITION__" in directories and "k=a%2Fb" in directories
    back = by_id(yalm.read_pandas(base, columns=["id", "k"]))
    assert back["k"].tolist()[:-1] == ODD[:-1] and pd.isna(back["k"].iloc[-1])


@pytest.mark.parametrize("data, partition_cols, pqc, error, message", [
    (table(), ["ssn"], ["ssn"], ValueError, "'ssn' is an encrypted column"),
    (table(), ["nope"], [], KeyError, "'nope', which is not a column"),
    (table(), "year", [], TypeError, "not a single string"),
    (table()[["year"]], ["year"], [], ValueError, "every column is a partition column"),
    (table().assign(amount=0.5), ["amount"], [], TypeError, "'amount' holds a value of type float"),
    ({"id": [1]}, [], [], TypeError, "pandas DataFrame or a pyarrow Table"),
])
def test_write_dataset_refuses_clearly(tmp_path, key_pair, key_id, data, partition_cols, pqc, error, message):
    with pytest.raises(error, match=message):
        yalm.write_dataset(tmp_path / "ds", data, pqc, public_key=key_pair[0], key_id=key_id,
                           partition_cols=partition_cols)
    assert files_under(tmp_path) == []


def test_partition_columns_are_typed(write_file, tmp_path):
    base = tmp_path / "ds"
    days = ["2024-01-05", "2024-02-29"]
    for n, (big, day, word) in enumerate([(1, days[0], "7a"), (2**40, days[1], "08")]):
        directory = base / f"big={big}" / f"day={day}" / f"word={word}" / f"n={n}"
        directory.mkdir(parents=True)
        write_file(["id"], ["int32"], batches=[{"id": [n]}], at=str(directory / "f.yalm"))
    (base / "_SUCCESS").write_text("")
    (base / ".f.yalm.0123.yalm-partial").write_text("a writer's temporary")
    table_ = yalm.read_arrow(base)
    assert table_.schema.types == [pa.int32(), pa.int64(), pa.date32(), pa.string(), pa.int32()]
    assert table_.to_pydict() == {"id": [0, 1], "big": [1, 2**40], "n": [0, 1], "word": ["7a", "08"],
                                  "day": [datetime.date(2024, 1, 5), datetime.date(2024, 2, 29)]}
    frame = yalm.read_pandas(base, partitioning={"big": "string", "n": "int64"})
    assert frame["big"].tolist() == ["1", str(2**40)] and frame["n"].dtype == "int64"
    assert frame["day"].tolist() == [datetime.date(2024, 1, 5), datetime.date(2024, 2, 29)]
    other = base / "big=3" / "f.yalm"
    other.parent.mkdir()
    write_file(["id"], ["int32"], batches=[{"id": [9]}], at=str(other))
    with pytest.raises(ValueError, match=f"^{re.escape(str(other))}: its directories name the partition columns"):
        yalm.read_pandas(base)


@pytest.fixture
def years(write, tmp_path):
    """A dataset of one file per year 2020..2023, ids of year y from
    (y - 2020) * 100 on, in row groups of 10."""
    base = tmp_path / "years"
    frames = []
    for y in range(2020, 2024):
        ids = np.arange((y - 2020) * 100, (y - 2020) * 100 + 30, dtype="int32")
        frames.append(pd.DataFrame({"year": y, "id": ids, "ssn": [f"s{i}" for i in ids]}))
    data = pd.concat(frames, ignore_index=True)
    write(base, data, partition_cols=["year"], row_group_size=10)
    return base, data


def year_of(location):
    return int(re.search(r"year=(\d+)", location)[1])


@pytest.mark.parametrize("read", [yalm.read_pandas, yalm.read_arrow])
@pytest.mark.parametrize("where, filters, opened, read_years, expected", [
    # by directory: the other years are never opened
    ({"year": 2021}, None, [2021], [2021], lambda d: d.year == 2021),
    (None, [("year", "in", [2020, 2023])], [2020, 2023], [2020, 2023], lambda d: d.year.isin([2020, 2023])),
    # by statistics: 2023 opened for its tail, its rows never read
    (None, [("year", ">=", 2022), ("id", "<", 250)], [2022, 2023], [2022], lambda d: (d.year >= 2022) & (d.id < 250)),
    # ORed groups: each file kept by the group its directory allows
    (None, [[("year", "==", 2020), ("id", "<", 5)], [("id", "==", 301)]], [2020, 2021, 2022, 2023], [2020, 2023],
     lambda d: ((d.year == 2020) & (d.id < 5)) | (d.id == 301)),
    # every file ruled out: the first opened for the columns only
    (None, [("year", "is_null")], [2020], [], lambda d: d.year < 0),
])
def test_pruning_is_counted(years, secret_key, read, where, filters, opened, read_years, expected):
    base, data = years
    _dataset.reset_counts()
    got = read(base, secret_key=secret_key, where=where, filters=filters)
    assert sorted(map(year_of, _dataset.files_opened)) == opened
    assert sorted(map(year_of, _dataset.files_read)) == read_years
    got = got if hasattr(got, "iloc") else got.to_pandas()
    assert list(got.columns) == ["id", "ssn", "year"]
    pd.testing.assert_frame_equal(by_id(got), by_id(data[expected(data)][["id", "ssn", "year"]]), check_dtype=False)


def test_files_of_different_schemas(write_file, tmp_path, secret_key, key_pair, key_id):
    base = tmp_path / "mixed"
    base.mkdir()
    a = write_file(["id", "amount", "ssn"], ["int32", "float64", "string"], ["ssn"],
                   [{"id": [1, 2], "amount": [0.5, 1.5], "ssn": ["a", "b"]}], at=str(base / "a.yalm"))
    write_file(["ssn", "id"], ["string", "int32"], ["ssn"], [{"ssn": ["c"], "id": [3]}], at=str(base / "b.yalm"))
    with pytest.raises(ValueError, match="b.yalm has another schema than .*a.yalm"):
        yalm.read_pandas(base)
    assert yalm.read_pandas(base, columns=["id", "ssn"], secret_key=secret_key).to_dict("list") == {
        "id": [1, 2, 3], "ssn": ["a", "b", "c"]}
    with pytest.raises(ValueError, match=r"b.yalm has no column 'amount' \(read with schema='union'"):
        yalm.read_pandas(base, columns=["id", "amount"])
    union = yalm.read_arrow(base, secret_key=secret_key, schema="union")
    assert union.to_pydict() == {"id": [1, 2, 3], "amount": [0.5, 1.5, None], "ssn": ["a", "b", "c"]}
    frame = yalm.read_pandas(base, schema="union", filters=[("amount", "is_null")], columns=["id", "amount"])
    assert frame["id"].tolist() == [3] and frame["amount"].isna().all()
    # A column of another type, and a file of another key pair, are named.
    bad = write_file(["id"], ["int64"], batches=[{"id": [4]}], at=str(base / "c.yalm"))
    with pytest.raises(ValueError, match=f"^{re.escape(bad)}: column 'id' is int64 here but int32 in {re.escape(a)}"):
        yalm.read_pandas(base, schema="union")
    os.remove(bad)
    other = str(base / "d.yalm")
    yalm.write_table(other, pd.DataFrame({"id": [5], "ssn": ["e"]}), ["ssn"], public_key=key_pair[0],
                     key_id=yalm.generate_key_id())
    with pytest.raises(yalm.KeyMismatchError, match=f"^{re.escape(other)}: this file was written for key ID"):
        yalm.read_pandas(base, columns=["id", "ssn"], secret_key=secret_key)
