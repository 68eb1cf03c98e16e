"""Slot widths per encrypted column: Writer(pqc_widths=...),
write_table(pqc_width=...) and yalm import --width. Every width round-trips
values of exactly its length, is what the file stores (checked by the
independent reader of test_oracle), and refuses a longer value before
anything is written."""

import os
import re

import pytest

import yalm
from test_oracle import YalmFile

WIDTHS = [1, 15, 16, 17, 256]
NAMES = ["id"] + [f"w{w}" for w in WIDTHS]
TYPES = ["int32"] + ["string"] * len(WIDTHS)
PQC = NAMES[1:]


def full(width, i):
    """A value of exactly `width` UTF-8 bytes, multi-byte where it fits."""
    head = "\u00e9" if width >= 2 else ""
    return head + chr(ord("a") + i % 26) * (width - len(head.encode()))


@pytest.fixture(scope="module")
def mixed_widths(tmp_path_factory, key_pair, key_id):
    """One file, one encrypted column per width, over two pages (4097 rows):
    values of exactly the width, empty ones and short ones."""
    path = str(tmp_path_factory.mktemp("widths") / "mixed.yalm")
    rows = 4097
    expected = {"id": list(range(rows))}
    for w in WIDTHS:
        expected[f"w{w}"] = [full(w, i) if i % 3 else ("" if i % 2 else "x") for i in range(rows)]
    with yalm.Writer(path, NAMES, TYPES, PQC, key_pair[0], key_id, pqc_widths={f"w{w}": w for w in WIDTHS}) as w:
        w.write_batch(expected, rows)
    return path, expected


def test_widths_round_trip_values_of_exactly_the_width(mixed_widths, open_reader, key_pair):
    path, expected = mixed_widths
    with open_reader(path) as r:
        assert [c["max_bytes"] for c in r.schema()] == [0] + WIDTHS
        assert r.query() == {k: expected[k] for k in sorted(expected)}
        assert r.query(where={"id": 4096}, columns=PQC) == {n: [expected[n][4096]] for n in PQC}
    # The independent reader finds each width in the schema and in every page
    # header, slots of width + 16 bytes, and the same values.
    with open(path, "rb") as file:
        f = YalmFile(file.read())
    assert [c["width"] for c in f.columns] == [0] + WIDTHS
    assert {(f.columns[col]["name"], width) for _, _, col, _, _, width in f.pages} == {
        (f"w{w}", w) for w in WIDTHS}
    assert f.decrypt_all(key_pair[1]) == expected
    assert all(len(s) == f.columns[col]["width"] for (_, _, col), slots in f.plain_slots.items() for s in slots)


def test_narrow_columns_make_a_small_file(mixed_widths, tmp_path, key_pair, key_id):
    path, expected = mixed_widths
    wide = str(tmp_path / "wide.yalm")
    with yalm.Writer(wide, NAMES, TYPES, PQC, key_pair[0], key_id) as w:
        w.write_batch({n: [full(256, i) for i in range(len(expected["id"]))] if n in PQC else expected[n]
                       for n in NAMES}, len(expected["id"]))
    # Each value's slot is its width and a 16-byte tag; the rest is the same.
    saved = sum(256 - w for w in WIDTHS) * len(expected["id"])
    assert os.path.getsize(wide) - os.path.getsize(path) == saved


@pytest.mark.parametrize("width", WIDTHS + [65535])
def test_a_value_longer_than_its_width_is_refused_and_nothing_written(path, open_reader, key_pair, key_id, width):
    with yalm.Writer(path, ["id", "s"], ["int32", "string"], ["s"], key_pair[0], key_id,
                     pqc_widths={"s": width}) as w:
        w.write_batch({"id": [0], "s": [full(width, 0)]}, 1)
        message = f"Column 's' row 1 of the batch is {width + 1} bytes (at most {width} for an encrypted column)"
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            w.write_batch({"id": [1, 2], "s": ["", full(width + 1, 1)]}, 2)
    with open_reader(path) as r:
        assert r.query() == {"id": [0], "s": [full(width, 0)]}


@pytest.mark.parametrize(
    "widths, error, message",
    [
        ({"nope": 16}, KeyError, "pqc_widths names 'nope', which is not an encrypted column; "
                                 "the encrypted columns are 's'"),
        ({"id": 16}, KeyError, "pqc_widths names 'id', which is not an encrypted column; "
                               "the encrypted columns are 's'"),
        ({"s": 0}, ValueError, "Writer(): pqc_widths['s'] must be from 1 to 65535"),
        ({"s": 65536}, ValueError, "Writer(): pqc_widths['s'] must be from 1 to 65535"),
        ({"s": -1}, ValueError, "Writer(): pqc_widths['s'] must be from 1 to 65535"),
        ({"s": True}, TypeError, "Writer(): pqc_widths['s'] must be an int, not bool"),
        ({"s": 16.0}, TypeError, "Writer(): pqc_widths['s'] must be an int, not float"),
        ({"s": "16"}, TypeError, "Writer(): pqc_widths['s'] must be an int, not str"),
        ([("s", 16)], TypeError, "Writer(): pqc_widths must be a dict, not list"),
    ],
)
def test_refused_widths_leave_the_file_as_it_was(path, key_pair, key_id, widths, error, message):
    with open(path, "wb") as f:
        f.write(b"precious bytes")
    with pytest.raises(error, match="^" + re.escape(repr(message) if error is KeyError else message) + "$"):
        yalm.Writer(path, ["id", "s"], ["int32", "string"], ["s"], key_pair[0], key_id, pqc_widths=widths)
    with open(path, "rb") as f:
        assert f.read() == b"precious bytes"


def test_pqc_widths_is_keyword_only_and_takes_numpy_ints(path, open_reader, key_pair, key_id):
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match=r"^Writer\(\) takes 6 positional arguments but 7 were given$"):
        yalm.Writer(path, ["s"], ["string"], ["s"], key_pair[0], key_id, {"s": 16})
    for widths in (None, {}, {"s": np.uint16(3)}):
        with yalm.Writer(path, ["s"], ["string"], ["s"], key_pair[0], key_id, pqc_widths=widths) as w:
            w.write_batch({"s": ["abc"]}, 1)
        with open_reader(path) as r:
            assert r.schema()[0]["max_bytes"] == (3 if widths else 256)


# --- write_table ---

@pytest.fixture
def frame():
    pd = pytest.importorskip("pandas")
    pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
    return pd.DataFrame({"id": pd.Series(range(4), dtype="int32"),
                         "ssn": ["111-22-3333", "", "222-33-4444", "\u00e9" * 8],    # longest 16 bytes
                         "note": ["a" * 17, "b", "", "c"]})                         # longest 17 bytes


@pytest.mark.parametrize(
    "pqc_width, widths",
    [
        (256, [256, 256]),
        ("auto", [16, 32]),
        (17, [17, 17]),
        ({"note": 20}, [16, 20]),
        ({"ssn": 16, "note": "auto"}, [16, 32]),
    ],
)
def test_write_table_widths(frame, path, open_reader, key_pair, key_id, pqc_width, widths):
    yalm.write_table(path, frame, ["ssn", "note"], public_key=key_pair[0], key_id=key_id, pqc_width=pqc_width,
                     row_group_size=3)
    with open_reader(path) as r:
        assert [c["max_bytes"] for c in r.schema()] == [0] + widths
        assert r.to_pandas().equals(frame)


def test_write_table_defaults_are_compact_and_explicit_arguments_give_the_writers_file(
        frame, tmp_path, open_reader, key_pair, key_id):
    written = {}
    for name, options in [("default", {}), ("level", {"compression_level": 3}),
                          ("fixed", {"pqc_width": 256, "compression": None})]:
        written[name] = str(tmp_path / f"{name}.yalm")
        yalm.write_table(written[name], frame, ["ssn"], public_key=key_pair[0], key_id=key_id, **options)
    # The writer's own defaults: the fixed width, no compression.
    written["Writer"] = str(tmp_path / "writer.yalm")
    with yalm.Writer(written["Writer"], ["id", "ssn", "note"], ["int32", "string", "string"], ["ssn"],
                     key_pair[0], key_id) as w:
        w.write_batch({c: list(frame[c]) for c in frame.columns}, len(frame))
    layout = {}
    for name, at in written.items():
        with open_reader(at) as r:
            info = r.info()
            layout[name] = (info["version"], info["compression"], r.schema()[1]["max_bytes"], os.path.getsize(at))
            assert r.to_pandas().equals(frame)
    assert layout["default"][:3] == layout["level"][:3] == ("2.0", "zstd", 16)  # the longest ssn: 16 bytes
    assert layout["fixed"] == layout["Writer"] and layout["fixed"][:3] == ("1.1", None, 256)
    assert yalm.frames.write_table.__kwdefaults__["compression"] == yalm._defaults.compact_defaults()["compression"]


@pytest.mark.parametrize(
    "longest, width",
    [(0, 16), (1, 16), (16, 16), (17, 32), (255, 256), (257, 272), (65520, 65520), (65521, 65535), (65535, 65535)],
)
def test_auto_width_is_the_longest_value_rounded_up_to_16(path, open_reader, key_pair, key_id, longest, width):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"s": ["x" * longest, "y"] if longest else [""]})
    yalm.write_table(path, frame, ["s"], public_key=key_pair[0], key_id=key_id, pqc_width="auto")
    with open_reader(path) as r:
        assert r.schema()[0]["max_bytes"] == width
        assert r.query()["s"] == list(frame["s"])


@pytest.mark.parametrize(
    "pqc_width, error, message",
    [
        (15, RuntimeError, "Column 'ssn' row 3 of the table is 16 bytes (at most 15 for an encrypted column)"),
        ({"note": 16}, RuntimeError, "Column 'note' row 0 of the table is 17 bytes (at most 16 for an encrypted column)"),
        ({"ssn": "auto", "note": 16}, RuntimeError,
         "Column 'note' row 0 of the table is 17 bytes (at most 16 for an encrypted column)"),
        ("big", TypeError, "pqc_width must be an int, 'auto' or a dict of column name to width, not str"),
        (16.0, TypeError, "pqc_width must be an int, 'auto' or a dict of column name to width, not float"),
        ({"ssn": 0}, ValueError, "Writer(): pqc_widths['ssn'] must be from 1 to 65535"),
        ({"id": "auto"}, KeyError, repr("pqc_widths names 'id', which is not an encrypted column; "
                                        "the encrypted columns are 'ssn', 'note'")),
    ],
)
def test_write_table_refusals_write_nothing(frame, path, key_pair, key_id, pqc_width, error, message):
    # The longest ssn is 16 bytes (row 3, in the second row group), the
    # longest note 17 (row 0). The row named is the table's.
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        yalm.write_table(path, frame, ["ssn", "note"], public_key=key_pair[0], key_id=key_id,
                         pqc_width=pqc_width, row_group_size=3)
    assert os.listdir(os.path.dirname(path)) == []


# --- yalm import --width ---

@pytest.mark.parametrize(
    "options, widths",
    [
        ([], [16, 32]),
        (["--width", "auto"], [16, 32]),
        (["--width", "256"], [256, 256]),
        (["--width", "24"], [24, 24]),
        (["--width", "note=20"], [16, 20]),
        (["--width", "auto", "--width", "note=64"], [16, 64]),
        (["--width", "ssn=16", "--width", "note=auto"], [16, 32]),
    ],
)
def test_import_width(frame, tmp_path, key_pair, key_id, open_reader, options, widths):
    from yalm import cli

    source, out = tmp_path / "t.csv", tmp_path / "t.yalm"
    frame.to_csv(source, index=False)
    keys = yalm.save_keypair(tmp_path / "keys", key_pair[0], key_pair[1], key_id)
    assert cli.main(["import", str(source), str(out), "--public-key", keys.public_key, "--encrypt", "ssn,note",
                     *options]) == 0
    with open_reader(str(out)) as r:
        assert [c["max_bytes"] for c in r.schema()] == [0] + widths
        # An empty CSV field is a missing value, in encrypted columns too.
        expected = frame.assign(**{n: frame[n].replace("", None) for n in ("ssn", "note")})
        assert r.to_pandas().equals(expected)


@pytest.mark.parametrize(
    "options, status, message",
    [
        (["--width", "wide"], 2, "'wide' is not N, auto, COL=N or COL=auto"),
        (["--width", "=16"], 2, "the column name is missing"),
        (["--width", "ssn=-1"], 2, "'ssn=-1' is not N, auto"),
        (["--width", "16", "--width", "auto"], 1, "--width without a column name was given more than once"),
        (["--width", "ssn=8"], 1, "Column 'ssn' row 0 of the table is 11 bytes (at most 8 for an encrypted column)"),
        (["--width", "id=8"], 1, "pqc_widths names 'id', which is not an encrypted column"),
        (["--width", "ssn=0"], 1, "pqc_widths['ssn'] must be from 1 to 65535"),
    ],
)
def test_import_width_errors(frame, tmp_path, key_pair, key_id, capsys, options, status, message):
    from yalm import cli

    source, out = tmp_path / "t.csv", tmp_path / "t.yalm"
    frame.to_csv(source, index=False)
    keys = yalm.save_keypair(tmp_path / "keys", key_pair[0], key_pair[1], key_id)
    argv = ["import", str(source), str(out), "--public-key", keys.public_key, "--encrypt", "ssn,note", *options]
    if status == 2:
        with pytest.raises(SystemExit) as exit_info:
            cli.main(argv)
        assert exit_info.value.code == 2
    else:
        assert cli.main(argv) == 1
    assert message in capsys.readouterr().err
    assert not out.exists()
