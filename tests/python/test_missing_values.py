"""Missing values: random tables with missing values in every column type,
written with Writer(nullable=...) and write_table, read back through every
reader and compared with a plain Python model; NaN stays a value apart from
a missing one; statistics count present values only; a table without
missing values gives the file it always gave."""

import datetime
import math
import random

import pytest

import yalm
from layout import CHUNK_PREFIX, UUID
from test_oracle import AESGCM, ML_KEM_768, YalmFile, page_key, value_iv

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")
yalm_dask = pytest.importorskip("yalm.dask")

EPOCH = datetime.date(1970, 1, 1)
CLEAR_TYPES = ["int32", "int64", "float32", "float64", "date32", "string"]
# Row groups around the page boundary (4096 rows per page), an empty one,
# and groups where a column is missing throughout.
GROUP_SIZES = [4097, 1, 0, 300, 8193]


def random_value(rng, type_name):
    if type_name == "int32":
        return rng.randint(-2**31, 2**31 - 1)
    if type_name == "int64":
        return rng.choice([rng.randint(-2**63, 2**63 - 1), rng.randint(-5, 5)])
    if type_name in ("float32", "float64"):
        value = rng.choice([float("nan"), rng.uniform(-1e6, 1e6), 0.0, -0.0])
        return float(np.float32(value)) if type_name == "float32" else value
    if type_name == "date32":
        return rng.randint(-1000, 30000)
    return rng.choice(["", "a", "zip 01234", "ünïcode", "x" * rng.randint(0, 40)])


def random_column(rng, type_name, rows, rate):
    """Values with None at `rate`; rate 1.0 gives a column missing throughout."""
    return [None if rng.random() < rate else random_value(rng, type_name) for _ in range(rows)]


def random_table(seed, types, encrypted=()):
    """Batches (one per row group) of columns named after their types."""
    rng = random.Random(seed)
    names = [f"c{i}_{t}" for i, t in enumerate(types)]
    batches = []
    for rows in GROUP_SIZES:
        batch = {}
        for name, t in zip(names, types):
            rate = rng.choice([0.0, 0.05, 0.5, 1.0])
            batch[name] = random_column(rng, t, rows, rate)
        batches.append(batch)
    return names, batches


def same(a, b):
    """Equal, with NaN equal to NaN and never to None."""
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def assert_column(got, want, name):
    assert len(got) == len(want), name
    for row, (g, w) in enumerate(zip(got, want)):
        assert same(g, w), (name, row, g, w)


def as_date(day):
    return None if day is None else EPOCH + datetime.timedelta(days=day)


def expected(names, types, batches):
    """The model: every column's values in row order, None where missing."""
    return {n: [v for b in batches for v in b[n]] for n in names}


def write_with_writer(path, names, types, batches, public_key, key_id, encrypted=()):
    with yalm.Writer(path, names, types, list(encrypted), public_key, key_id, nullable=names) as w:
        for batch in batches:
            w.write_batch(batch, len(batch[names[0]]))


def check_all_readers(path, names, types, model, secret_key):
    with yalm.Reader(path) as r:
        r.set_secret_key(secret_key)
        assert all(c["nullable"] for c in r.schema())
        got = r.query()
        for n in names:
            assert_column(got[n], model[n], n)
        # Some rows of each page: the presence bitmap of a page is opened
        # for the rows asked for.
        some = r.query(where={names[0]: next((v for v in model[names[0]] if v is not None), 0)})
        rows = [i for i, v in enumerate(model[names[0]]) if v == some[names[0]][0]] if some[names[0]] else []
        for n in names:
            assert_column(some[n], [model[n][i] for i in rows], n)

        table = r.to_arrow()
        for n, t in zip(names, types):
            want = [as_date(v) for v in model[n]] if t == "date32" else model[n]
            assert_column(table.column(n).to_pylist(), want, n)
            assert table.schema.field(n).nullable

        frame = r.to_pandas()
    check_frame(frame, names, types, model)
    check_frame(yalm.read_pandas(path, secret_key), names, types, model)
    ddf = yalm_dask.read_yalm(path, secret_key)
    computed = ddf.compute(scheduler="synchronous")
    assert dict(computed.dtypes) == dict(ddf.dtypes)
    check_frame(computed.reset_index(drop=True), names, types, model)
    return frame


def pandas_values(series, type_name):
    """A pandas column's values as the model holds them."""
    if type_name in ("float32", "float64"):
        # As pandas reads floats from Parquet: NaN where missing.
        assert series.dtype == type_name, series.dtype
        return series.tolist()
    if type_name == "date32":
        assert series.dtype == object
        return [None if v is None else (v - EPOCH).days for v in series]
    missing = series.isna().to_numpy()
    return [None if m else (v if type_name == "string" else int(v)) for v, m in zip(series.tolist(), missing)]


def check_frame(frame, names, types, model):
    for n, t in zip(names, types):
        if t in ("int32", "int64"):
            assert str(frame[n].dtype) == {"int32": "Int32", "int64": "Int64"}[t]
        want = [math.nan if v is None else v for v in model[n]] if t in ("float32", "float64") else model[n]
        assert_column(pandas_values(frame[n], t), want, n)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_columns_of_every_type_clear_and_encrypted(tmp_path, seed, public_key, secret_key, key_id):
    types = CLEAR_TYPES * 2 + ["string", "string"]
    names, batches = random_table(seed, types)
    encrypted = names[-2:]
    path = str(tmp_path / "m.yalm")
    write_with_writer(path, names, types, batches, public_key, key_id, encrypted)
    model = expected(names, types, batches)
    frame = check_all_readers(path, names, types, model, secret_key)

    # write_table from the frame read back (pandas' nullable dtypes, floats
    # with NaN where missing, dates as objects with None) and from the Arrow
    # table: the same values (from pandas a NaN is missing, as pandas takes
    # it), and exactly the columns with a missing value marked nullable.
    from_pandas = {n: [None if isinstance(v, float) and math.isnan(v) else v for v in values]
                   for n, values in model.items()}
    for source, model in ((frame, from_pandas), (yalm.read_arrow(path, secret_key), model)):
        again = str(tmp_path / "again.yalm")
        yalm.write_table(again, source, encrypted, public_key=public_key, key_id=key_id, row_group_size=5000)
        with yalm.Reader(again) as r:
            r.set_secret_key(secret_key)
            nullable = {c["name"]: c["nullable"] for c in r.schema()}
            got = r.query()
            types_back = {c["name"]: c["type"] for c in r.schema()}
        for n, t in zip(names, types):
            assert types_back[n] == t
            assert nullable[n] == any(v is None for v in model[n]), n
            assert_column(got[n], model[n], n)


def test_statistics_count_present_values_only(tmp_path, public_key, key_id):
    path = str(tmp_path / "s.yalm")
    names = ["i", "l", "d"]
    batches = [
        {"i": [None, 5, None, -3], "l": [None, None, None, None], "d": [7, None, 2, None]},
        {"i": [None], "l": [2**62], "d": [None]},
    ]
    write_with_writer(path, names, ["int32", "int64", "date32"], batches, public_key, key_id)
    with yalm.Reader(path) as r:
        stats = [g["statistics"] for g in r.info()["row_groups"]]
        # The zero stored for a missing value is no bound; an all-missing
        # chunk has no statistics.
        assert stats[0]["i"] == {"min": -3, "max": 5}
        assert stats[0]["d"] == {"min": 2, "max": 7}
        assert stats[0].get("l") in (None, {"min": None, "max": None})
        assert stats[1]["l"] == {"min": 2**62, "max": 2**62}
        assert stats[1].get("i") in (None, {"min": None, "max": None})
        # An equality on a value only the missing rows' zeros hold matches
        # nothing.
        assert r.query(where={"i": 0}) == {"i": [], "l": [], "d": []}


def test_nan_and_missing_stay_apart_both_ways(tmp_path, public_key, secret_key, key_id):
    nan = float("nan")
    path = str(tmp_path / "n.yalm")
    # NaN in a pandas float column, pandas NA, None, NaT and NaN in an
    # object column are missing; a NaN in Arrow-backed data is a value.
    frame = pd.DataFrame({
        "plain": [nan, 1.0, nan],
        "masked": pd.array([1.5, None, 2.5], dtype="Float64"),
        "arrow": pd.arrays.ArrowExtensionArray(pa.array([nan, None, 1.0])),
        "ints": pd.array([None, 1, 2], dtype="Int64"),
        "obj": pd.Series(["a", nan, None], dtype=object),
        "dates": pd.to_datetime(["2020-01-01", None, "2021-02-03"]),
        "objdates": pd.Series([datetime.date(2020, 1, 1), None, pd.NaT], dtype=object),
        "cat": pd.Categorical(["x", None, "y"]),
    })
    yalm.write_table(path, frame, public_key=public_key, key_id=key_id)
    with yalm.Reader(path) as r:
        assert {c["name"] for c in r.schema() if c["nullable"]} == set(frame.columns)
        got = r.query()
        table = r.to_arrow()
        back = r.to_pandas()
    assert_column(got["plain"], [None, 1.0, None], "plain")
    assert_column(got["masked"], [1.5, None, 2.5], "masked")
    assert_column(got["arrow"], [nan, None, 1.0], "arrow")
    assert got["ints"] == [None, 1, 2]
    assert got["obj"] == ["a", None, None]
    assert got["dates"] == [datetime.datetime(2020, 1, 1), None, datetime.datetime(2021, 2, 3)]
    assert got["objdates"] == [18262, None, None]
    assert got["cat"] == ["x", None, "y"]
    assert table.column("arrow").null_count == 1 and math.isnan(table.column("arrow")[0].as_py())
    assert back["plain"].dtype == np.float64
    assert back["arrow"].isna().tolist() == [True, True, False]
    assert list(back["objdates"]) == [datetime.date(2020, 1, 1), None, None]

    # From Arrow: a null and a NaN in one float column.
    arrow_path = str(tmp_path / "a.yalm")
    yalm.write_table(arrow_path, pa.table({"f": pa.array([nan, None, 2.0]), "s": pa.array([None, "b", None])}),
                     public_key=public_key, key_id=key_id)
    with yalm.Reader(arrow_path) as r:
        got = r.query()
    assert_column(got["f"], [nan, None, 2.0], "f")
    assert got["s"] == [None, "b", None]


def test_none_outside_nullable_columns_is_refused(tmp_path, public_key, key_id):
    with yalm.Writer(str(tmp_path / "r.yalm"), ["a", "b"], ["int32", "string"], [], public_key, key_id,
                     nullable=["a"]) as w:
        w.write_batch({"a": [None], "b": ["x"]}, 1)
        with pytest.raises(TypeError):
            w.write_batch({"a": [1], "b": [None]}, 1)
    with pytest.raises(KeyError, match="nullable names 'c', which is not a column; the columns are 'a', 'b'"):
        yalm.Writer(str(tmp_path / "k.yalm"), ["a", "b"], ["int32", "string"], [], public_key, key_id,
                    nullable=["c"])


def test_a_table_without_missing_values_gives_the_same_bytes(tmp_path, public_key, key_id):
    frame = pd.DataFrame({"i": np.arange(5000, dtype="int32"), "f": np.linspace(0, 1, 5000),
                          "s": [f"v{i}" for i in range(5000)],
                          "d": [datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 9) for i in range(5000)]})
    table_path, writer_path = str(tmp_path / "t.yalm"), str(tmp_path / "w.yalm")
    # Without compression (write_table's default), as the Writer writes.
    yalm.write_table(table_path, frame, public_key=public_key, key_id=key_id, row_group_size=3000,
                     compression=None)
    with yalm.Writer(writer_path, list(frame.columns), ["int32", "float64", "string", "date32"], [],
                     public_key, key_id) as w:
        for start in (0, 3000):
            part = frame.iloc[start:start + 3000]
            w.write_batch({"i": part["i"].tolist(), "f": part["f"].tolist(), "s": part["s"].tolist(),
                           "d": [(d - EPOCH).days for d in part["d"]]}, len(part))

    def without_uuid(p):
        with open(p, "rb") as f:
            data = bytearray(f.read())
        data[UUID] = bytes(16)
        return bytes(data)

    assert without_uuid(table_path) == without_uuid(writer_path)


# ---------------------------------------------------------------------------
# Encrypted columns: the presence chunks
# ---------------------------------------------------------------------------

PRESENCE_IV_ROW = 0xFFFF


@pytest.fixture
def encrypted_file(tmp_path, public_key, key_id):
    """Two row groups (the first over two pages) with missing values in a
    clear column and in the first and last of three encrypted columns; the
    middle one has none, the second group none at all."""
    rng = random.Random(7)
    names = ["e1", "id", "e2", "e3", "n"]
    types = ["string", "int32", "string", "string", "int64"]
    batches = []
    for rows, rate in ((5000, 0.3), (10, 0.0)):
        batch = {"id": list(range(rows)), "e2": [f"v{i}" for i in range(rows)]}
        for n in ("e1", "e3"):
            batch[n] = random_column(rng, "string", rows, rate)
        batch["n"] = random_column(rng, "int64", rows, rate)
        batches.append(batch)
    batches[0]["e1"][4095:4097] = [None, "last"]  # around the page boundary
    path = str(tmp_path / "e.yalm")
    with yalm.Writer(path, names, types, ["e1", "e2", "e3"], public_key, key_id, nullable=["e1", "e3", "n"]) as w:
        for batch in batches:
            w.write_batch(batch, len(batch["id"]))
    return path, names, expected(names, types, batches)


def presence_chunks(oracle):
    """Per row group, the presence chunks after the structural chunks:
    (offset in the file, column, body)."""
    out = []
    for (_, _, _, s1, s2), tail in zip(oracle.offsets, oracle.after_chunks):
        chunks, pos = [], 0
        start = oracle.data.index(tail, s1) if tail else None
        while pos < len(tail):
            col, length = CHUNK_PREFIX.unpack_from(tail, pos)
            chunks.append((start + pos, col, tail[pos + CHUNK_PREFIX.size : pos + CHUNK_PREFIX.size + length]))
            pos += CHUNK_PREFIX.size + length
        out.append(chunks)
    return out


def test_a_reader_of_the_earlier_layout_reads_empty_strings(encrypted_file, secret_key):
    path, names, model = encrypted_file
    with open(path, "rb") as f:
        oracle = YalmFile(f.read(), skip_after_chunks=True)
    values = oracle.decrypt_all(secret_key)
    # Clear columns through their validity bitmap; an encrypted missing
    # value is an empty string in its own row, every other value in place.
    for n in names:
        encrypted = n.startswith("e")
        assert values[n] == [("" if encrypted else None) if v is None else v for v in model[n]], n
    assert oracle.after_chunks[1] == b""  # no missing encrypted value, no chunk


def test_presence_chunks_as_documented(encrypted_file, secret_key):
    path, names, model = encrypted_file
    with open(path, "rb") as f:
        oracle = YalmFile(f.read(), skip_after_chunks=True)
    chunks = presence_chunks(oracle)
    assert [[col for _, col, _ in group] for group in chunks] == [[0, 3], []]
    rows = 5000
    for _, col, body in chunks[0]:
        name = names[col]
        pos = 0
        for page in range((rows + 4095) // 4096):
            in_page = min(4096, rows - 4096 * page)
            length = (in_page + 7) // 8
            kem_ct = oracle.manifest_entry(0, page, col)[4]
            key = AESGCM(page_key(ML_KEM_768.decaps(secret_key, kem_ct), oracle.uuid, 0, page, col))
            bitmap = key.decrypt(value_iv(oracle.uuid, page, PRESENCE_IV_ROW, col), body[pos : pos + length + 16], None)
            present = [bool(bitmap[r >> 3] >> (r & 7) & 1) for r in range(in_page)]
            assert present == [v is not None for v in model[name][4096 * page : 4096 * page + in_page]]
            assert not any(bitmap[r >> 3] >> (r & 7) & 1 for r in range(in_page, 8 * length))
            pos += length + 16
        assert pos == len(body)


def test_damaged_presence_chunks_are_refused(encrypted_file, secret_key, tmp_path):
    path, names, model = encrypted_file
    with open(path, "rb") as f:
        data = f.read()
    chunks = presence_chunks(YalmFile(data, skip_after_chunks=True))[0]
    (first_at, _, first_body), (second_at, _, _) = chunks

    def read(damage, **query):
        damaged = bytearray(data)
        damage(damaged)
        at = str(tmp_path / "damaged.yalm")
        with open(at, "wb") as f:
            f.write(damaged)
        with yalm.Reader(at) as r:
            r.set_secret_key(secret_key)
            return r.query(**query)

    def flip(at):
        return lambda d: d.__setitem__(at, d[at] ^ 0x10)

    def set_column(at, col):
        return lambda d: d.__setitem__(slice(at, at + 2), col.to_bytes(2, "little"))

    # A bit of a sealed bitmap, of its tag, of the second page's: the tag
    # fails for that column's pages, and only when their values are read.
    for offset in (0, 512 + 3, len(first_body) - 1):
        with pytest.raises(RuntimeError, match="GCM auth tag failed"):
            read(flip(first_at + CHUNK_PREFIX.size + offset))
    assert read(flip(first_at + CHUNK_PREFIX.size), columns=["id", "e2", "e3"])["e3"] == model["e3"]

    corrupt = [
        set_column(first_at, 1),  # a clear column
        set_column(first_at, 9),  # no column
        set_column(first_at, 3),  # the same column twice
        set_column(second_at, 0),  # out of order
        lambda d: d.__setitem__(slice(first_at + 2, first_at + 10), (len(first_body) - 1).to_bytes(8, "little")),
    ]
    for damage in corrupt:
        with pytest.raises(RuntimeError, match="^Corrupt file: Section 1 presence chunk"):
            read(damage)
    # A chunk moved to another encrypted column fails that column's tag.
    with pytest.raises(RuntimeError, match="GCM auth tag failed"):
        read(set_column(second_at, 2))
