"""yalm.dask.read_yalm on a real distributed LocalCluster: two worker
processes, connections encrypted with TLS as the user guide configures."""

import datetime
import io
import pickle

import numpy as np
import pytest

import yalm
from messages import NEEDS_KEY_ARGUMENT

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
yalm_dask = pytest.importorskip("yalm.dask")

# File f holds ids f*100 .. f*100 + ROWS - 1 in row groups of GROUP rows.
FILES, ROWS, GROUP = 3, 10, 4


@pytest.fixture(scope="module")
def client():
    security = distributed.security.Security.temporary()
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, protocol="tls", security=security,
        dashboard_address=":0", silence_logs=40,  # any free port: never collide with a running cluster
    ) as cluster, distributed.Client(cluster, security=security) as c:
        assert c.scheduler.address.startswith("tls://")
        yield c


@pytest.fixture(scope="module")
def dataset(tmp_path_factory, key_pair, key_id):
    directory = tmp_path_factory.mktemp("dataset")
    frames = []
    for f in range(FILES):
        ids = np.arange(f * 100, f * 100 + ROWS, dtype="int32")
        df = pd.DataFrame({"id": ids, "ssn": [f"ssn-{i}" for i in ids], "amount": ids * 0.5})
        yalm.write_table(directory / f"part-{f}.yalm", df, ["ssn"], public_key=key_pair[0], key_id=key_id,
                         row_group_size=GROUP)
        frames.append(df)
    key_dir = directory / "keys"
    yalm.save_keypair(key_dir, *key_pair, key_id)
    return str(directory / "part-*.yalm"), pd.concat(frames, ignore_index=True), str(key_dir / "secret.key")


def computed(ddf, client):
    return client.compute(ddf).result().reset_index(drop=True)


def assert_same(got, expected):
    # Dask keeps strings in its own string dtype; the other dtypes are ours.
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    for name in ("id", "amount"):
        assert got[name].dtype == expected[name].dtype


def test_one_partition_per_row_group(client, dataset, secret_key):
    pattern, expected, _ = dataset
    ddf = yalm_dask.read_yalm(pattern, secret_key=secret_key)
    assert ddf.npartitions == FILES * 3 and not ddf.known_divisions
    assert list(ddf.columns) == ["id", "ssn", "amount"]
    assert_same(computed(ddf, client), expected)
    # The key travels as an object whose repr never shows the bytes.
    reads = [t for k, t in dict(ddf.__dask_graph__()).items() if "read-yalm" in str(k)]
    assert len(reads) == ddf.npartitions
    assert {repr(t.kwargs["secret_key"]) for t in reads} == {"<yalm secret key>"}


def test_statistics_drop_partitions_that_cannot_match(client, dataset, secret_key):
    pattern, expected, _ = dataset
    ddf = yalm_dask.read_yalm(pattern, secret_key=secret_key, where={"id": 105})
    assert ddf.npartitions == 1
    assert_same(computed(ddf, client), expected[expected["id"] == 105].reset_index(drop=True))
    none = yalm_dask.read_yalm(pattern, where={"id": 7777})
    got = computed(none, client)
    assert len(got) == 0
    assert_same(got, expected.iloc[:0])


def test_unused_encrypted_columns_need_no_key(client, dataset):
    pattern, expected, _ = dataset
    ddf = yalm_dask.read_yalm(pattern)  # no key: ssn must never be decrypted
    assert client.compute(ddf["amount"].sum()).result() == expected["amount"].sum()
    ids = yalm_dask.read_yalm(pattern, columns=["id"])
    assert computed(ids, client)["id"].tolist() == expected["id"].tolist()
    with pytest.raises(RuntimeError, match=NEEDS_KEY_ARGUMENT):  # read_yalm takes the key as secret_key=
        client.compute(ddf).result()


def test_key_file_is_loaded_by_the_workers(client, dataset):
    pattern, expected, key_file = dataset
    ddf = yalm_dask.read_yalm(pattern, secret_key=key_file, columns=["ssn"])
    assert computed(ddf, client)["ssn"].tolist() == expected["ssn"].tolist()


def test_errors_are_raised_on_the_client(dataset, tmp_path):
    pattern, _, _ = dataset
    with pytest.raises(KeyError, match="nope"):
        yalm_dask.read_yalm(pattern, columns=["nope"])
    with pytest.raises(ValueError, match="'ssn' is an encrypted column"):
        yalm_dask.read_yalm(pattern, where={"ssn": 1})
    with pytest.raises(FileNotFoundError):
        yalm_dask.read_yalm(str(tmp_path / "*.yalm"))


class _KeyLeftOpaque(pickle.Pickler):
    """Pickles a task graph as it travels, except the inside of the key
    wrapper: what remains must not hold the key."""

    def persistent_id(self, obj):
        return "secret key" if isinstance(obj, yalm_dask.SecretKey) else None


def _graph_without_wrapped_key(ddf) -> bytes:
    out = io.BytesIO()
    _KeyLeftOpaque(out).dump(dict(ddf.__dask_graph__()))
    return out.getvalue()


@pytest.mark.parametrize("form", [bytes, bytearray, memoryview, "key file"])
def test_every_key_form_stays_out_of_the_graph(client, dataset, secret_key, form):
    pattern, expected, key_file = dataset
    key = key_file if form == "key file" else form(secret_key)
    ddf = yalm_dask.read_yalm(pattern, secret_key=key)
    graph = dict(ddf.__dask_graph__())
    shown = _graph_without_wrapped_key(ddf) + repr(graph).encode() + repr(list(graph)).encode()
    for leak in (secret_key, secret_key[:32], secret_key.hex().encode(), secret_key[:32].hex().encode()):
        assert leak not in shown
    assert_same(computed(ddf, client), expected)
    if form != "key file":
        # Wrapped once per graph: task names are not derived from the key.
        reads = [t for k, t in graph.items() if "read-yalm" in str(k)]
        assert {type(t.kwargs["secret_key"]) for t in reads} == {yalm_dask.SecretKey}
        again = yalm_dask.read_yalm(pattern, secret_key=form(secret_key))
        assert set(again.__dask_graph__()).isdisjoint(graph)


def test_a_key_of_another_type_is_refused_on_the_client(dataset, secret_key):
    pattern, _, _ = dataset
    with pytest.raises(TypeError, match="not list") as e:
        yalm_dask.read_yalm(pattern, secret_key=list(secret_key))
    assert str(list(secret_key)[:8])[1:-1] not in str(e.value)


@pytest.fixture(scope="module")
def dated_file(tmp_path_factory, key_pair, key_id):
    """Every column type, dates at both ends of what datetime.date shows."""
    days = [datetime.date(2024, 2, 29), datetime.date(1970, 1, 1), datetime.date(1, 1, 1),
            datetime.date(9999, 12, 31), datetime.date(1969, 12, 31)]
    df = pd.DataFrame({
        "id": np.arange(5, dtype="int32"), "big": np.arange(5, dtype="int64") * 10**12,
        "ratio": np.linspace(0, 1, 5, dtype="float32"), "amount": np.linspace(0, 2, 5),
        "day": days, "city": ["Oslo", "Lima", "", "Pune", "Kyiv"], "ssn": [f"ssn-{i}" for i in range(5)],
    })
    path = tmp_path_factory.mktemp("dated") / "dated.yalm"
    yalm.write_table(path, df, ["ssn"], public_key=key_pair[0], key_id=key_id, row_group_size=2)
    return str(path)


@pytest.mark.parametrize("convert_string", [False, True], ids=["dask strings off", "dask strings on"])
def test_dates_and_dtypes_as_the_other_readers_give_them(client, dated_file, secret_key, convert_string):
    with yalm.Reader(dated_file) as reader:
        reader.set_secret_key(secret_key)
        expected = reader.to_pandas()
    assert all(type(d) is datetime.date for d in expected["day"])
    pd.testing.assert_frame_equal(yalm.read_pandas(dated_file, secret_key=secret_key), expected)
    if convert_string:  # Dask's own string dtype, as its readers give strings
        expected = expected.astype({"city": "string[pyarrow]", "ssn": "string[pyarrow]"})
    with dask.config.set({"dataframe.convert-string": convert_string}):
        ddf = yalm_dask.read_yalm(dated_file, secret_key=secret_key)
        none = yalm_dask.read_yalm(dated_file, where={"id": 7777})
    assert dict(ddf.dtypes) == dict(expected.dtypes)  # the declared metadata
    pd.testing.assert_frame_equal(computed(ddf, client), expected)
    pd.testing.assert_frame_equal(computed(ddf[["day", "city"]], client), expected[["day", "city"]])
    assert dict(none.dtypes) == dict(expected.dtypes)
    pd.testing.assert_frame_equal(computed(none, client), expected.iloc[:0])


# ---------------------------------------------------------------------------
# verify_key=: signed files
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def signed_dataset(tmp_path_factory, key_pair, key_id):
    """The files of `dataset`, signed, and the directory of the verify key."""
    verify_key, signing_key = getattr(yalm, "yalm", yalm)._mldsa_keygen()
    directory = tmp_path_factory.mktemp("signed-dataset")
    frames = []
    for f in range(FILES):
        ids = np.arange(f * 100, f * 100 + ROWS, dtype="int32")
        df = pd.DataFrame({"id": ids, "ssn": [f"ssn-{i}" for i in ids], "amount": ids * 0.5})
        yalm.write_table(directory / f"part-{f}.yalm", df, ["ssn"], public_key=key_pair[0], key_id=key_id,
                         row_group_size=GROUP, signing_key=signing_key)
        frames.append(df)
    (directory / "keys").mkdir(mode=0o700)
    (directory / "keys" / "verify.key").write_bytes(verify_key)
    return directory, pd.concat(frames, ignore_index=True), verify_key


def _pickled_graph(ddf) -> int:
    return len(pickle.dumps(dict(ddf.__dask_graph__())))


@pytest.mark.parametrize("form", ["bytes", "key file"])
def test_signed_files_with_a_verify_key(client, signed_dataset, secret_key, form):
    directory, expected, verify_key = signed_dataset
    key = verify_key if form == "bytes" else str(directory / "keys")
    ddf = yalm_dask.read_yalm(str(directory / "part-*.yalm"), secret_key=secret_key, verify_key=key)
    assert_same(computed(ddf, client), expected)
    if form == "bytes":
        reads = [t for k, t in dict(ddf.__dask_graph__()).items() if "read-yalm" in str(k)]
        assert {repr(t.kwargs["verify_key"]) for t in reads} == {"<yalm verify key>"}
        # The key is in the graph once, not once per partition.
        plain = yalm_dask.read_yalm(str(directory / "part-*.yalm"), secret_key=secret_key)
        assert ddf.npartitions == 9
        assert len(verify_key) < _pickled_graph(ddf) - _pickled_graph(plain) < len(verify_key) + 9 * 32


@pytest.mark.parametrize("case", ["unsigned", "other signer", "altered"])
def test_a_bad_file_is_refused_naming_it(client, signed_dataset, dataset, secret_key, tmp_path, case):
    directory, _, verify_key = signed_dataset
    for f in range(FILES):
        (tmp_path / f"part-{f}.yalm").write_bytes((directory / f"part-{f}.yalm").read_bytes())
    bad = tmp_path / "part-1.yalm"
    if case == "unsigned":
        with open(dataset[0].replace("*", "1"), "rb") as f:
            bad.write_bytes(f.read())
    elif case == "other signer":
        other, _ = getattr(yalm, "yalm", yalm)._mldsa_keygen()
        verify_key = other
        bad = tmp_path / "part-0.yalm"
    else:
        data = bytearray(bad.read_bytes())
        with yalm.Reader(str(bad)) as r:
            data[r.info()["row_groups"][1]["offset"] + 64] ^= 1
        bad.write_bytes(bytes(data))
    if case == "altered":
        # The signature holds: the changed block is refused by the first read
        # of it, when the graph is built (a block that also holds the
        # tables) or when the partition that reads it is computed.
        with pytest.raises(RuntimeError, match=f"^{bad}: Signed file changed after it was verified"):
            ddf = yalm_dask.read_yalm(str(tmp_path / "part-*.yalm"), secret_key=secret_key,
                                      verify_key=verify_key)
            computed(ddf, client)
    else:
        # The files' footers tell, when the graph is built.
        with pytest.raises(RuntimeError, match=f"^{bad}: File "):
            yalm_dask.read_yalm(str(tmp_path / "part-*.yalm"), secret_key=secret_key, verify_key=verify_key)


@pytest.mark.parametrize("key_on", ["client", "workers only"])
def test_files_whose_row_groups_are_all_ruled_out_are_still_verified(client, signed_dataset, secret_key, tmp_path,
                                                                     key_on):
    """A filter that rules out every row group of a file leaves no partition
    to read it; its signature is checked all the same: when the graph is
    built, or (when the client cannot load the verify key) by a partition
    of its own."""
    directory, expected, verify_key = signed_dataset
    for f in range(FILES):
        (tmp_path / f"part-{f}.yalm").write_bytes((directory / f"part-{f}.yalm").read_bytes())
    bad = tmp_path / "part-1.yalm"
    data = bytearray(bad.read_bytes())
    data[-100] ^= 1  # in the signature value
    bad.write_bytes(bytes(data))
    keys = tmp_path / "keys"
    keys.mkdir(mode=0o700)
    (keys / "verify.key").write_bytes(verify_key)
    filters = [("id", "<", 100)]  # rows of part-0 only
    if key_on == "client":
        with pytest.raises(RuntimeError, match=f"^{bad}: Signature does not verify"):
            yalm_dask.read_yalm(str(tmp_path / "part-*.yalm"), secret_key=secret_key, verify_key=str(keys),
                                filters=filters)
    else:
        real = yalm_dask._verify_key_bytes

        def client_cannot_load(key):
            if isinstance(key, str):
                raise FileNotFoundError(key)
            return real(key)

        def graph():
            yalm_dask._verify_key_bytes = client_cannot_load
            try:
                return yalm_dask.read_yalm(str(tmp_path / "part-*.yalm"), secret_key=secret_key,
                                           verify_key=str(keys), filters=filters)
            finally:
                yalm_dask._verify_key_bytes = real

        with pytest.raises(RuntimeError, match=f"^{bad}: Signature does not verify"):
            computed(graph(), client)
        # The same read of intact files gives part-0's rows.
        (tmp_path / "part-1.yalm").write_bytes((directory / "part-1.yalm").read_bytes())
        ddf = graph()
        assert_same(computed(ddf, client), expected[expected["id"] < 100].reset_index(drop=True))


# ---------------------------------------------------------------------------
# Datasets: to_yalm writes one, read_yalm reads it back with pruning
# ---------------------------------------------------------------------------

# 400 rows over 5 years x 4 months: 20 files, each of 20 consecutive ids.
DATASET_ROWS = 400


@pytest.fixture(params=["local"])
def dataset_base(request, tmp_path):
    """(base, storage_options) of a new dataset that every worker reaches;
    an object-store URL is another parameter of the same tests."""
    return str(tmp_path / "dataset"), None


def dataset_frame():
    ids = np.arange(DATASET_ROWS, dtype="int64")
    return pd.DataFrame({"id": ids, "amount": ids * 0.25, "ssn": [f"ssn-{i}" for i in ids],
                         "year": 2020 + ids // 80, "month": 1 + ids // 20 % 4})


def test_to_yalm_writes_a_dataset_read_back_equal_with_pruning_counted(client, dataset_base, dataset, key_pair,
                                                                        key_id):
    from yalm import _dataset

    base, options = dataset_base
    expected = dataset_frame()
    ddf = dask.dataframe.from_pandas(expected, npartitions=5)  # 80 rows, one year, each
    written = yalm_dask.to_yalm(ddf, base, ["ssn"], public_key=key_pair[0], key_id=key_id,
                                partition_on=["year", "month"], storage_options=options)
    assert len(written) == 20 and all("/year=" in p and "/month=" in p for p in written)
    with pytest.raises(FileExistsError):
        yalm_dask.to_yalm(ddf, base, ["ssn"], public_key=key_pair[0], key_id=key_id)
    key_file = dataset[2]  # the workers load the key from its path
    back = computed(yalm_dask.read_yalm(base, secret_key=key_file), client)
    pd.testing.assert_frame_equal(back.sort_values("id").reset_index(drop=True), expected, check_dtype=False)

    client.run(_dataset.reset_counts)
    _dataset.reset_counts()
    # 2022 holds ids 160..239, month 1 ids 160..179, month 2 180..199, ...
    ddf = yalm_dask.read_yalm(base, secret_key=key_file, filters=[("year", "==", 2022), ("id", "<", 190)])
    got = computed(ddf, client).sort_values("id").reset_index(drop=True)
    assert got["id"].tolist() == list(range(160, 190)) and set(got["ssn"]) == {f"ssn-{i}" for i in range(160, 190)}
    # The client opened the tails of 2022's files only (the other years are
    # pruned by their directories); the workers read months 1 and 2 only
    # (3 and 4 are pruned by their statistics).
    assert {(p.split("year=")[1][:4], p.split("month=")[1][0]) for p in _dataset.files_opened} == {
        ("2022", m) for m in "1234"}
    on_workers = client.run(lambda: sorted(_dataset.files_read))
    read = [p for paths in on_workers.values() for p in paths]
    assert sorted(p.split("month=")[1][0] for p in read) == ["1", "2"] and all("year=2022" in p for p in read)


def test_read_yalm_index_with_divisions(client, tmp_path, key_pair, key_id, secret_key):
    expected = dataset_frame()
    base = str(tmp_path / "by-month")
    yalm.write_dataset(base, expected, ["ssn"], public_key=key_pair[0], key_id=key_id,
                       partition_cols=["year", "month"], row_group_size=8)
    ddf = yalm_dask.read_yalm(base, secret_key=secret_key, index="id", columns=["amount"])
    # 20 files of 20 rows in row groups of 8: 60 partitions, their ids apart.
    assert ddf.npartitions == 60 and ddf.known_divisions
    assert ddf.divisions[0] == 0 and ddf.divisions[-1] == DATASET_ROWS - 1
    got = client.compute(ddf).result()
    pd.testing.assert_frame_equal(got, expected.set_index("id")[["amount"]])
    assert client.compute(ddf.loc[100:103]).result().index.tolist() == [100, 101, 102, 103]
    # Values shared by partitions, or a string column: divisions unknown.
    for index in ("month", "ssn"):
        unknown = yalm_dask.read_yalm(base, secret_key=secret_key, index=index)
        assert not unknown.known_divisions and unknown.index.name == index
    assert len(client.compute(unknown).result()) == DATASET_ROWS
