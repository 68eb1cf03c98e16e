"""Arrow in and out: write_table from Arrow streams (read a row group at a
time), Polars frames and dicts; Reader.iter_batches, to_batch_reader,
__arrow_c_stream__ (DuckDB, Polars) and to_polars."""

import datetime
import pathlib
import subprocess
import sys

import pytest

import yalm
from yalm import _writing

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
duckdb = pytest.importorskip("duckdb")

GROUP = 100


def sample_table(rows):
    return pa.table({
        "id": pa.array(range(rows), pa.int32()),
        "amount": pa.array([i * 0.5 for i in range(rows)], pa.float64()),
        "day": pa.array([datetime.date(2024, 1, 1) + datetime.timedelta(days=i % 40) for i in range(rows)],
                        pa.date32()),
        "note": pa.array([None if i % 7 == 0 else f"n{i}" for i in range(rows)], pa.string()),
        "ssn": pa.array([None if i % 11 == 0 else f"{i:09d}" for i in range(rows)], pa.string()),
    })


def write(path, data, public_key, key_id, **options):
    yalm.write_table(path, data, ["ssn"], public_key=public_key, key_id=key_id, **options)


def read_arrow(path, secret_key, **options):
    with yalm.Reader(path) as r:
        r.set_secret_key(secret_key)
        return r.to_arrow(**options)


@pytest.mark.parametrize("batch_rows", [GROUP, 30, 250])
def test_a_stream_is_written_a_row_group_at_a_time(path, public_key, key_id, secret_key, monkeypatch, batch_rows):
    table = sample_table(1000)
    written = []
    real_write_batch = _writing.Writer._write_stored

    def write_batch(writer, batch, count):
        written.append(count)
        return real_write_batch(writer, batch, count)

    monkeypatch.setattr(_writing.Writer, "_write_stored", write_batch)
    pulled = []

    def batches():
        for batch in table.to_batches(max_chunksize=batch_rows):
            # What the writer holds when it asks for another batch: less
            # than one row group, the rest written already.
            assert sum(pulled) - sum(written) < GROUP
            pulled.append(batch.num_rows)
            yield batch

    stream = pa.RecordBatchReader.from_batches(table.schema, batches())
    write(path, stream, public_key, key_id, row_group_size=GROUP, pqc_width="auto")
    assert written == [GROUP] * 10
    assert read_arrow(path, secret_key).equals(table)
    with yalm.Reader(path) as r:
        # A stream's fields are nullable: so are its columns.
        assert all(c["nullable"] for c in r.schema())
        assert r.schema()[-1]["max_bytes"] == 16


def test_auto_width_of_a_stream_refuses_a_longer_value_later(path, public_key, key_id):
    table = pa.table({"ssn": ["short"] * GROUP + ["x" * 40]})
    with pytest.raises(RuntimeError) as caught:
        write(path, table.to_reader(max_chunksize=GROUP), public_key, key_id, row_group_size=GROUP,
              pqc_width="auto")
    assert str(caught.value) == (
        f"Column 'ssn' row {GROUP} of the table is 40 bytes (at most 16 for an encrypted column); on a stream, "
        "pqc_width='auto' takes the longest value of the first row group: give the width, pqc_width={'ssn': N}")
    write(path, table.to_reader(max_chunksize=GROUP), public_key, key_id, row_group_size=GROUP,
          pqc_width={"ssn": 48})


def _duckdb_batches(relation, rows):
    # A RecordBatchReader of a DuckDB result, by the name its version has.
    if hasattr(relation, "to_arrow_reader"):
        return relation.to_arrow_reader(rows)
    return relation.fetch_record_batch(rows)


# DuckDB's objects answer a failed attribute lookup of the interpreter's C
# API with an exception that newer Pythons report as unraisable.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("source", ["polars", "polars stream", "pa.table(polars)", "duckdb", "dict", "dict arrays",
                                    "empty stream"])
def test_inputs(path, public_key, key_id, secret_key, source):
    table = sample_table(0 if source == "empty stream" else 250)
    frame = pl.from_arrow(table)
    data = {
        "polars": lambda: frame,
        "polars stream": lambda: pa.RecordBatchReader.from_stream(frame),
        # Polars exports strings as string_view, with nulls.
        "pa.table(polars)": lambda: pa.table(frame),
        "duckdb": lambda: _duckdb_batches(duckdb.from_arrow(table), 64),
        "dict": table.to_pydict,
        "dict arrays": lambda: {name: table.column(name).to_numpy() if name in ("id", "amount") else table.column(name)
                                for name in table.column_names},
        "empty stream": table.to_reader,
    }[source]()
    write(path, data, public_key, key_id, row_group_size=GROUP)
    got = read_arrow(path, secret_key)
    assert got.to_pydict() == table.to_pydict()
    with yalm.Reader(path) as r:
        types = [c["type"] for c in r.schema()]
        nullable = {c["name"] for c in r.schema() if c["nullable"]}
    # Python ints of a dict are int64, as Arrow makes them.
    assert types == ["int64" if source == "dict" else "int32", "float64", "date32", "string", "string"]
    if source.endswith("stream") or source == "duckdb":
        assert nullable == set(table.column_names)  # as the stream's fields are
    else:
        assert nullable == {"note", "ssn"}  # held whole: exactly the columns with a missing value


@pytest.mark.parametrize("data, error, message", [
    ({"a": [1, 2], "b": [1]}, ValueError, "the columns of the dict differ in length: 'a' 2, 'b' 1"),
    ({"a": [1, "secret"]}, TypeError, "column 'a': its values are not of one type Arrow can hold"),
    ({"a": pa.array([[1]])}, TypeError, "column 'a': Arrow type list<item: int64> is not supported by yalm"),
    ([1, 2], TypeError, "write_table takes a pandas DataFrame or a pyarrow Table, a Polars DataFrame, a dict of "
                        "columns or an Arrow stream (a pyarrow RecordBatchReader or an object with "
                        "__arrow_c_stream__), not list"),
])
def test_inputs_refused(path, public_key, key_id, data, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)")) as caught:
        yalm.write_table(path, data, public_key=public_key, key_id=key_id)
    assert "secret" not in str(caught.value)


def test_a_list_in_a_stream_is_refused_before_anything_is_written(path, public_key, key_id, tmp_path):
    stream = pa.table({"b": [[1], [2]]}).to_reader()
    with pytest.raises(TypeError, match=r"column 'b': Arrow type list<item: int64> is not supported by yalm"):
        yalm.write_table(path, stream, public_key=public_key, key_id=key_id)
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def groups_file(tmp_path, public_key, key_id):
    """350 rows in row groups of 100: the last one short."""
    path = str(tmp_path / "g.yalm")
    write(path, sample_table(350), public_key, key_id, row_group_size=GROUP)
    return path


@pytest.mark.parametrize("batch_size, columns, filters", [
    (65536, None, None),
    (30, None, None),
    (100, ["ssn", "id"], None),
    (1, ["id"], [("id", ">=", 290), ("id", "<", 305)]),
    (40, None, [("note", "is_null")]),
    (40, ["id", "ssn"], [("ssn", "in", ["000000012", "000000345"])]),
    (10, None, [("id", ">", 10_000)]),
])
def test_iter_batches_equal_to_arrow(groups_file, secret_key, batch_size, columns, filters):
    with yalm.Reader(groups_file) as r:
        r.set_secret_key(secret_key)
        batches = list(r.iter_batches(batch_size=batch_size, columns=columns, filters=filters))
        whole = r.to_arrow(columns=columns, filters=filters)
        reader = r.to_batch_reader(batch_size=batch_size, columns=columns, filters=filters)
        assert reader.schema == whole.schema
        assert reader.read_all().equals(whole)
    assert pa.Table.from_batches(batches, whole.schema).equals(whole)
    assert all(0 < b.num_rows <= batch_size and b.schema == whole.schema for b in batches)
    # A batch never spans two row groups.
    ids = [b.column(b.schema.get_field_index("id")).to_pylist() for b in batches]
    assert all(i[0] // GROUP == i[-1] // GROUP for i in ids)


def test_iter_batches_reads_a_row_group_at_a_time_and_skips_pruned_ones(groups_file, monkeypatch):
    asked = []
    real_query_arrays = yalm.Reader._query_arrays

    def query_arrays(reader, columns, row_groups, *args, **kwargs):
        asked.append(row_groups)
        return real_query_arrays(reader, columns, row_groups, *args, **kwargs)

    monkeypatch.setattr(yalm.Reader, "_query_arrays", query_arrays)
    with yalm.Reader(groups_file) as r:
        batches = r.iter_batches(columns=["id"], filters=[("id", ">=", 150)])
        assert asked == []  # nothing is read before a batch is asked for
        first = next(batches)
        assert asked == [[1]] and first.column(0).to_pylist() == list(range(150, 200))
        assert sum(b.num_rows for b in batches) == 150
    assert asked == [[1], [2], [3]]


def test_iter_batches_of_an_empty_file_and_bad_arguments(path, public_key, key_id):
    write(path, sample_table(0), public_key, key_id)
    with yalm.Reader(path) as r:
        assert list(r.iter_batches()) == []
        schema = r.to_batch_reader().schema
        assert schema.names == ["id", "amount", "day", "note", "ssn"]
        assert [str(t) for t in schema.types] == ["int32", "double", "date32[day]", "string", "string"]
        for bad in (0, -1, 1.5, True):
            with pytest.raises(ValueError, match="batch_size must be a positive int"):
                r.iter_batches(batch_size=bad)
        with pytest.raises(KeyError):
            r.iter_batches(columns=["nope"])


def run_apart(code, **values):
    """Runs `code` in a new interpreter, with `values` as its globals, and
    returns what it prints: DuckDB and Polars read the stream on threads of
    their own, whose memory arenas would stay in the test process."""
    setup = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    return subprocess.run([sys.executable, "-c", "import yalm\n" + setup + code], capture_output=True, text=True,
                          check=True).stdout


def test_duckdb_and_polars_read_the_reader_stream(groups_file, secret_key):
    out = run_apart(
        "import duckdb, polars as pl\n"
        "with yalm.Reader(path) as reader:\n"
        "    reader.set_secret_key(secret_key)\n"
        "    print(duckdb.sql('select count(*), count(note), sum(id), max(ssn) from reader').fetchall())\n"
        "    frame = pl.DataFrame(reader)\n"
        "    print(frame.equals(reader.to_polars()), frame['ssn'].null_count())\n"
        "    print(dict(frame.schema))\n", path=groups_file, secret_key=secret_key)
    assert out.splitlines() == [
        str([(350, 300, sum(range(350)), "000000349")]), "True 32",
        "{'id': Int32, 'amount': Float64, 'day': Date, 'note': String, 'ssn': String}"]


def test_to_polars_needs_polars(groups_file):
    code = ("import sys\nsys.modules['polars'] = None\nimport yalm\n"
            f"try:\n    yalm.Reader({groups_file!r}).to_polars(columns=['id'])\n"
            "except ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "this needs polars: pip install 'yalm-pqc[polars]'\n"


def test_readme_streaming_example_runs(tmp_path, public_key, key_id, secret_key, monkeypatch):
    with open(pathlib.Path(__file__).parents[2] / "README.md", encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("### Streaming reads: DuckDB and Polars", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    sales = pa.table({"store": pa.array([i % 5 for i in range(300)], pa.int32()),
                      "amount": [float(i) for i in range(300)], "card_number": [f"c{i}" for i in range(300)]})
    yalm.write_table(str(tmp_path / "sales.yalm"), sales, ["card_number"], public_key=public_key, key_id=key_id,
                     row_group_size=GROUP)
    monkeypatch.chdir(tmp_path)
    out = run_apart(code, secret_key=secret_key)
    assert out.split() == ["100", "100"]  # amounts from 100: the last two row groups
