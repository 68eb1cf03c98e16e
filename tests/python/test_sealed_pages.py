"""Page mode: an encrypted column whose pages are each packed, compressed
with the file's compression, and sealed as one message. Round trips across
page and row-group edges against a plain model (also through the oracle
reader), filters and point queries, the options that choose the mode, rekey,
and sealed pages moved or changed, each refused."""

import random

import pytest

import yalm
from layout import MANIFEST_ENTRY, PAGE_HEADER, TAG_BYTES
from test_oracle import YalmFile

NAMES = ["id", "ssn", "note"]
TYPES = ["int32", "string", "string"]
WIDTH = 400
# Row groups: three pages (4096, 4096, 1), one short page, an empty group.
GROUPS = [8193, 1808, 0]
POOL = ["", "a", "123-45-6789", "caf\u00e9 \u2713", "x" * WIDTH, "y" * (WIDTH - 1)]


def column(rng, rows):
    """Values drawn from a small pool (so that pages compress), a tenth of
    them missing."""
    return [None if rng.random() < 0.1 else rng.choice(POOL + [f"v{rng.randint(0, 50)}"]) for _ in range(rows)]


def write(path, public_key, key_id, *, seed=1, compression=None, modes=None, groups=GROUPS):
    rng = random.Random(seed)
    model = {name: [] for name in NAMES}
    with yalm.Writer(str(path), NAMES, TYPES, ["ssn", "note"], public_key, key_id,
                     pqc_widths={"ssn": WIDTH, "note": WIDTH}, pqc_modes=modes or {"ssn": "page"},
                     nullable=["ssn", "note"], compression=compression) as w:
        for rows in groups:
            batch = {"id": list(range(len(model["id"]), len(model["id"]) + rows)),
                     "ssn": column(rng, rows), "note": column(rng, rows)}
            w.write_batch(batch, rows)
            for name in NAMES:
                model[name] += batch[name]
    return model


@pytest.fixture(scope="module", params=[None, "zstd"], ids=["stored", "zstd"])
def page_file(request, tmp_path_factory, key_pair, key_id):
    path = tmp_path_factory.mktemp("pages") / "pages.yalm"
    return path, write(path, key_pair[0], key_id, compression=request.param)


def test_page_mode_round_trips(page_file, open_reader, secret_key):
    path, model = page_file
    r = open_reader(str(path))
    assert r.query() == model
    info = r.info()
    assert info["version"] == "2.0"
    assert info["pqc_modes"] == {"ssn": "page", "note": "value"}
    # The independent reader decrypts the sealed pages from the format's text
    # (it steps over note's presence chunks: note is in value mode).
    oracle = YalmFile(path.read_bytes(), skip_after_chunks=True).decrypt_all(secret_key)
    assert (oracle["id"], oracle["ssn"]) == (model["id"], model["ssn"])


@pytest.mark.parametrize("filters", [
    [("ssn", "==", "123-45-6789")],
    [("ssn", "in", ["a", "", "x" * WIDTH])],
    [("id", "in", [0, 4095, 4096, 8192, 8193, 9000]), ("ssn", "==", "a")],
    [[("ssn", "==", "a"), ("note", "==", "a")], [("id", "==", 10000)]],
    [("id", "==", 8192)],
    [("id", ">=", 4090), ("id", "<", 4100)],
])
def test_page_mode_queries_match_the_model(page_file, open_reader, filters):
    path, model = page_file
    groups = filters if isinstance(filters[0], list) else [filters]

    def passes(row, term):
        name, op, want = term
        value = model[name][row]
        return value == want if op == "==" else value in want if op == "in" else \
            value >= want if op == ">=" else value < want

    rows = [i for i in range(len(model["id"])) if any(all(passes(i, t) for t in g) for g in groups)]
    got = open_reader(str(path)).query(filters=filters)
    assert got == {name: [model[name][i] for i in rows] for name in NAMES}


def test_page_mode_compresses_repetitive_pages(tmp_path, public_key, key_id):
    sizes = {}
    for mode in ("value", "page"):
        at = tmp_path / f"{mode}.yalm"
        write(at, public_key, key_id, compression="zstd", modes={"ssn": mode, "note": mode})
        sizes[mode] = at.stat().st_size
    assert sizes["page"] * 10 < sizes["value"]


@pytest.mark.parametrize("modes, error, text", [
    ({"ssn": "pages"}, ValueError, "Writer(): pqc_modes['ssn'] must be 'value' or 'page'"),
    ({"ssn": 2}, TypeError, "Writer(): pqc_modes['ssn'] must be str, not int"),
    ({"id": "page"}, KeyError, "pqc_modes names 'id', which is not an encrypted column"),
])
def test_bad_modes_are_refused_before_writing(tmp_path, public_key, key_id, modes, error, text):
    at = tmp_path / "bad.yalm"
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[")):
        yalm.Writer(str(at), NAMES, TYPES, ["ssn", "note"], public_key, key_id, pqc_modes=modes)
    assert not at.exists()


def test_write_table_and_import_take_the_mode(tmp_path, public_key, key_id, secret_key, open_reader):
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"id": [1, 2, 3], "ssn": ["a", None, "c"], "note": ["n", "o", "p"]})
    for mode, want in [("page", {"ssn": "page", "note": "page"}), ({"note": "page"}, {"ssn": "value", "note": "page"})]:
        at = tmp_path / "t.yalm"
        yalm.write_table(str(at), table, ["ssn", "note"], public_key=public_key, key_id=key_id, pqc_mode=mode)
        r = open_reader(str(at))
        assert r.info()["pqc_modes"] == want
        assert r.query() == table.to_pydict()
    with pytest.raises(TypeError, match="pqc_mode must be"):
        yalm.write_table(str(tmp_path / "u.yalm"), table, ["ssn"], public_key=public_key, key_id=key_id, pqc_mode=1)


def test_rekey_reseals_pages(page_file, tmp_path, secret_key, open_reader):
    path, model = page_file
    new_public, new_secret = yalm.keygen()
    out = tmp_path / "rekeyed.yalm"
    yalm.rekey(str(path), str(out), secret_key=secret_key, public_key=new_public, key_id=yalm.generate_key_id())
    r = yalm.Reader(str(out))
    r.set_secret_key(new_secret)
    assert r.info()["pqc_modes"]["ssn"] == "page"
    assert r.query() == model


# ---------------------------------------------------------------------------
# Tampering: every sealed page binds its bytes to its place.
# ---------------------------------------------------------------------------

def ssn_pages(data):
    """(offset of the page header, its length with header and tag) of every
    page of the ssn column, by (row group, page)."""
    f = YalmFile(data)
    return {(rg, p): (at - PAGE_HEADER.size, PAGE_HEADER.size + sealed + TAG_BYTES)
            for rg, p, col, at, _, sealed in f.pages if col == 1}


def flip_bit(data, pages):
    at, length = pages[(0, 1)]
    data[at + length - TAG_BYTES - 1] ^= 0x01


def swap_pages(data, pages):
    """Pages 0 and 1 of row group 0 (the same length: the file is written
    for it) swapped, each header saying its new place."""
    (a, n), (b, m) = pages[(0, 0)], pages[(0, 1)]
    assert n == m
    data[a + PAGE_HEADER.size:a + n], data[b + PAGE_HEADER.size:b + m] = \
        data[b + PAGE_HEADER.size:b + m], data[a + PAGE_HEADER.size:a + n]


def other_group(data, pages):
    """Row group 0's first page (and its manifest entry's KEM ciphertext)
    over row group 1's: same row count, same length."""
    (a, n), (b, m) = pages[(0, 0)], pages[(1, 0)]
    assert n == m
    data[b + 4:b + m] = data[a + 4:a + n]  # the page index stays
    f = YalmFile(bytes(data))
    src, dst = f.manifest_entry(0, 0, 1)[0], f.manifest_entry(1, 0, 1)[0]
    data[dst + 10:dst + 10 + 1088] = data[src + 10:src + 10 + 1088]


def even_file(path, public_key, key_id, seed):
    """Two row groups of two full pages each, every ssn value 11 bytes, so
    that every page seals to the same length (stored, not compressed)."""
    rng = random.Random(seed)
    with yalm.Writer(str(path), ["id", "ssn"], ["int32", "string"], ["ssn"], public_key, key_id,
                     pqc_modes={"ssn": "page"}) as w:
        for _ in range(2):
            w.write_batch({"id": list(range(8192)), "ssn": [f"{rng.randrange(10**11):011d}" for _ in range(8192)]},
                          8192)


@pytest.mark.parametrize("damage", [flip_bit, swap_pages, other_group])
def test_a_changed_or_moved_page_is_refused(tmp_path, public_key, key_id, secret_key, open_reader, damage):
    at = tmp_path / "even.yalm"
    even_file(at, public_key, key_id, seed=3)
    data = bytearray(at.read_bytes())
    damage(data, ssn_pages(bytes(data)))
    at.write_bytes(bytes(data))
    with pytest.raises(yalm.AuthenticationError, match="GCM auth tag failed"):
        open_reader(str(at)).query()


def test_a_page_from_another_file_is_refused(tmp_path, public_key, key_id, open_reader):
    """Page and KEM ciphertext of file B put in file A (same key, same
    shape): the key and the additional data name file B."""
    a, b = tmp_path / "a.yalm", tmp_path / "b.yalm"
    even_file(a, public_key, key_id, seed=4)
    even_file(b, public_key, key_id, seed=5)
    data, other = bytearray(a.read_bytes()), b.read_bytes()
    (at, n), f_a, f_b = ssn_pages(bytes(data))[(0, 0)], YalmFile(bytes(data)), YalmFile(other)
    data[at:at + n] = other[at:at + n]
    dst, src = f_a.manifest_entry(0, 0, 1)[0], f_b.manifest_entry(0, 0, 1)[0]
    data[dst:dst + MANIFEST_ENTRY.size] = other[src:src + MANIFEST_ENTRY.size]
    a.write_bytes(bytes(data))
    r = open_reader(str(a))
    with pytest.raises(yalm.AuthenticationError, match="GCM auth tag failed"):
        r.query(filters=[("id", "==", 5)])
    # The other row group is untouched.
    assert len(r.query(filters=[("id", "==", 5000)])["ssn"]) == 2


def test_a_bad_mode_byte_is_refused(tmp_path, public_key, key_id):
    at = tmp_path / "mode.yalm"
    even_file(at, public_key, key_id, seed=6)
    data = bytearray(at.read_bytes())
    # Schema: u16 count, then "id" (1 + 2 + type), then "ssn": its is_pqc byte.
    is_pqc = 48 + 2 + (1 + 2 + 1 + 1 + 4 + 1) + 1 + 3 + 1
    assert data[is_pqc] == 2
    data[is_pqc] = 3
    at.write_bytes(bytes(data))
    with pytest.raises(yalm.CorruptFileError, match="Corrupt file: unknown encryption mode"):
        yalm.Reader(str(at))


def test_recover_keeps_page_mode_row_groups(tmp_path, public_key, key_id, open_reader):
    """A writer that died after two row groups: the file recovered from its
    journal reads back those row groups, pages sealed as they were."""
    target = tmp_path / "t.yalm"
    w = yalm.Writer(str(target), ["id", "ssn"], ["int32", "string"], ["ssn"], public_key, key_id,
                    pqc_modes={"ssn": "page"}, nullable=["ssn"], compression="zstd")
    batches = [{"id": list(range(5000)), "ssn": [None if i % 7 == 0 else f"s{i % 13}" for i in range(5000)]},
               {"id": [5000], "ssn": ["last"]}]
    for b in batches:
        w.write_batch(b, len(b["id"]))
    w._discard()  # closes the file and the journal without finalizing
    w._replacement._close()  # leaves the temporary, as a killed writer does
    report = yalm.recover(str(target))
    assert (report.row_groups, report.rows) == (2, 5001)
    assert open_reader(str(target)).query() == {k: batches[0][k] + batches[1][k] for k in ("id", "ssn")}
