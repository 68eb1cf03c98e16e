"""yalm import of CSV on pyarrow's streaming reader: types inferred from the
first block and corrected by the values of later ones, --dtype with Arrow's
type names, and errors that never quote the file."""

import contextlib
import io

import pytest

import yalm

pa = pytest.importorskip("pyarrow")
cli = pytest.importorskip("yalm.cli")
from yalm import _csv_import  # noqa: E402


@pytest.fixture
def keys(tmp_path, key_pair, key_id):
    return yalm.save_keypair(tmp_path / "keys", key_pair[0], key_pair[1], key_id).public_key


def run_import(tmp_path, keys, text, *options):
    source = tmp_path / "in.csv"
    source.write_text(text)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(["import", str(source), str(tmp_path / "out.yalm"), "--public-key", keys, *options])
        except SystemExit as e:  # a wrong command line
            status = e.code
    return status, out.getvalue(), err.getvalue()


def read_back(path, secret_key):
    with yalm.Reader(str(path)) as r:
        r.set_secret_key(secret_key)
        return {c["name"]: (c["type"], c["nullable"]) for c in r.schema()}, r.query()


# Each column's first rows, in the first block, suggest one type; a later row
# settles another.
LATER_ROWS = {
    "k": ("7", "8", "int32"),
    "n": ("7", "1.5", "float64"),
    "code": ("42", "0042", "string"),
    "big": ("1", "3000000000", "int64"),
    "huge": ("1", "99999999999999999999", "string"),
    "day": ("2024-02-29", "soon", "string"),
    "x": ("0.25", "", "float64"),
    "empty": ("", "", "string"),
}


def test_types_settled_by_every_block(tmp_path, keys, secret_key, monkeypatch):
    monkeypatch.setattr(_csv_import, "_BLOCK_BYTES", 256)
    names = list(LATER_ROWS)
    first = ",".join(v[0] for v in LATER_ROWS.values())
    later = ",".join(v[1] for v in LATER_ROWS.values())
    text = ",".join(names) + "\n" + (first + "\n") * 40 + later + "\n"
    status, out, err = run_import(tmp_path, keys, text, "--row-group-size", "16", "--encrypt", "code")
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == "wrote 41 rows to " + str(tmp_path / "out.yalm")
    schema, got = read_back(tmp_path / "out.yalm", secret_key)
    assert {n: t for n, (t, _) in schema.items()} == {n: v[2] for n, v in LATER_ROWS.items()}
    assert {n for n, (_, nullable) in schema.items() if nullable} == {"x", "empty"}
    assert [got[n][-1] for n in names] == [8, 1.5, "0042", 3000000000, "99999999999999999999", "soon", None, None]
    assert got["code"][0] == "42" and got["day"][0] == "2024-02-29" and got["empty"] == [None] * 41


@pytest.mark.parametrize("dtype, type_name, value", [
    ("n=double", "float64", 7.0),
    ("n=float", "float32", 7.0),
    ("n=int16", "int32", 7),  # widened as write_table widens Arrow's int16
    ("n=int64", "int64", 7),
    ("n=string", "string", "7"),
    ("d=date32[day]", "date32", 19782),
    ("d=date32", "date32", 19782),
])
def test_dtype_takes_arrow_type_names(tmp_path, keys, secret_key, dtype, type_name, value):
    status, _, err = run_import(tmp_path, keys, "n,d\n7,2024-02-29\n", "--dtype", dtype)
    assert (status, err) == (0, "")
    schema, got = read_back(tmp_path / "out.yalm", secret_key)
    name = dtype.partition("=")[0]
    assert schema[name][0] == type_name and got[name] == [value]


@pytest.mark.parametrize("text, options, status, message", [
    ("a,b\n1,2\n3,4,5\n", [], 1, "in.csv: CSV parse error: Expected 2 columns, got 3\n"),
    ("a,b\n1,secret\n", ["--dtype", "b=int32"], 1, "column 'b' row 1 cannot be read as int32\n"),
    ("a\n1\n", ["--dtype", "a=int33"], 2, "expected COL=TYPE with TYPE an Arrow type name"),
])
def test_errors_never_quote_the_file(tmp_path, keys, text, options, status, message):
    got, _, err = run_import(tmp_path, keys, text.replace("4,5", "4,secret"), *options)
    assert got == status
    assert message in err and "secret" not in err
    assert not (tmp_path / "out.yalm").exists()
