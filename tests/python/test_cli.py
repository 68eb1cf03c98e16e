"""The command line, run as a subprocess: python -m yalm."""

import csv
import io
import json
import os
import re
import subprocess
import sys

import pytest

import yalm

pytest.importorskip("yalm.cli", reason="needs the yalm package, not the bare module")


def run(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-m", "yalm", *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env, cwd=cwd)


def ok(*args):
    out = run(*args)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture(scope="module")
def keys_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("cli") / "keys"
    out = ok("keygen", directory)
    assert "secret.key" in out and "0600" in out
    return directory


@pytest.fixture(scope="module")
def data_file(tmp_path_factory, keys_dir):
    """Imported from CSV: id, state, ssn (encrypted, with leading zeros and
    an empty value), amount, in row groups of 2."""
    directory = tmp_path_factory.mktemp("data")
    source = directory / "people.csv"
    source.write_text("id,state,ssn,amount\n1,CA,0012,1.5\n2,NY,0034,2.5\n3,TX,,3.25\n")
    out = ok("import", source, directory / "people.yalm", "--public-key", keys_dir / "public.key",
             "--encrypt", "ssn", "--row-group-size", 2)
    assert out == f"wrote 3 rows to {directory / 'people.yalm'}\nencrypted  ssn\nclear      id, state, amount\n"
    return directory / "people.yalm"


def test_keygen_writes_loadable_keys(keys_dir):
    assert len(yalm.load_public_key(keys_dir)) == 1184
    assert len(yalm.load_secret_key(keys_dir)) == 2400
    assert oct(os.stat(keys_dir / "secret.key").st_mode & 0o777) == "0o600"


def test_inspect_text_and_json_need_no_key(data_file, keys_dir):
    info = json.loads(ok("inspect", data_file, "--format", "json"))
    assert info["key_id"] == yalm.load_key_id(keys_dir).hex()
    assert [g["rows"] for g in info["row_groups"]] == [2, 1]
    assert info["row_groups"][0]["statistics"]["id"] == {"min": 1, "max": 2}
    assert info["row_groups"][1]["pqc_pages"] == {"ssn": 1} and info["pqc_pages"] == 2
    assert [(c["name"], c["type"], c["encrypted"]) for c in info["columns"]] == [
        ("id", "int32", False), ("state", "string", False), ("ssn", "string", True), ("amount", "float64", False)]
    text = ok("inspect", data_file)
    for expected in (info["file_uuid"], info["key_id"], "ML-KEM-768", f"{info['sizes']['file']:,} bytes",
                     "id 1..2", "amount 1.5..2.5", "ssn 1", "manifest"):
        assert expected in text, expected


def test_query_formats(data_file, keys_dir):
    table = ok("query", data_file, "--secret-key", keys_dir / "secret.key")
    assert table.splitlines() == [
        "id  state  ssn   amount",
        " 1  CA     0012     1.5",
        " 2  NY     0034     2.5",
        " 3  TX             3.25",
        "(3 rows)",
    ]
    rows = list(csv.reader(io.StringIO(ok("query", data_file, "--secret-key", keys_dir, "--format", "csv"))))
    assert rows == [["id", "state", "ssn", "amount"], ["1", "CA", "0012", "1.5"], ["2", "NY", "0034", "2.5"],
                    ["3", "TX", "", "3.25"]]
    got = json.loads(ok("query", data_file, "--secret-key", keys_dir, "--format", "json", "--where", "id=2"))
    assert got == [{"id": 2, "state": "NY", "ssn": "0034", "amount": 2.5}]


def test_query_columns_without_key(data_file):
    out = ok("query", data_file, "--columns", "state,id", "--where", "id=3", "--format", "csv")
    assert out == "state,id\nTX,3\n"


@pytest.mark.parametrize(
    "where, ids",
    [
        (["amount >= 2.5"], [2, 3]),
        (["amount>=2.5", "amount < 3"], [2]),  # repeated: ANDed
        (["id=2"], [2]),  # COL=VALUE as before
        (["id == 2"], [2]),
        (["id != 2"], [1, 3]),
        (["amount <= 1.5"], [1]),
        (["id > 1", "state != 'TX'"], [2]),
        (["state = NY"], [2]),
        (['state == "CA"'], [1]),
        (["state in CA, 'TX'"], [1, 3]),
        (["state not in CA,TX"], [2]),
        (["id in 3"], [3]),
        (["state = 'a,b'"], []),
        (["amount > 1e9"], []),
        (["ssn = 0034"], [2]),  # an encrypted column, decrypted to compare
        (["ssn in '0012',0034", "id != 2"], [1]),
        (["ssn == ''"], []),  # row 3's empty CSV field is a missing value, which equals nothing
    ],
)
def test_query_where_expressions(data_file, keys_dir, where, ids):
    args = [a for w in where for a in ("--where", w)]
    out = ok("query", data_file, "--secret-key", keys_dir, *args, "--columns", "id", "--format", "json")
    assert [r["id"] for r in json.loads(out)] == ids


def test_import_parquet_and_dates(tmp_path, keys_dir):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    import datetime

    source = tmp_path / "t.parquet"
    pq.write_table(pa.table({"day": pa.array([datetime.date(2024, 2, 29)]), "n": pa.array([7], pa.int64()),
                             "secret": ["s"]}), source)
    key_id = yalm.load_key_id(keys_dir).hex()
    ok("import", source, tmp_path / "t.yalm", "--public-key", keys_dir, "--key-id", key_id, "--encrypt", "secret")
    got = json.loads(ok("query", tmp_path / "t.yalm", "--secret-key", keys_dir, "--format", "json"))
    assert got == [{"day": "2024-02-29", "n": 7, "secret": "s"}]


@pytest.mark.parametrize(
    "encrypt, encrypted",
    [
        (["--encrypt", "first", "--encrypt", "last", "--encrypt", "address"], ["first", "last", "address"]),
        (["--encrypt", "first,last"], ["first", "last"]),
        (["--encrypt", "address", "--encrypt", "first, last", "--encrypt", "first"], ["address", "first", "last"]),
        ([], []),
    ],
    ids=["repeated", "comma list", "mixed", "none"],
)
def test_import_encrypts_every_column_named(tmp_path, keys_dir, encrypt, encrypted):
    source = tmp_path / "people.csv"
    source.write_text("id,first,last,address\n1,Ada,Lovelace,12 St James's Square\n")
    target = tmp_path / "people.yalm"
    out = ok("import", source, target, "--public-key", keys_dir, "--no-durable", *encrypt)
    clear = [n for n in ["id", "first", "last", "address"] if n not in encrypted]
    assert out.splitlines()[1:] == [f"encrypted  {', '.join(encrypted) or '(none)'}",
                                    f"clear      {', '.join(clear)}"]
    schema = yalm.Reader(str(target)).schema()
    assert [c["name"] for c in schema if c["encrypted"]] == [n for n in ["first", "last", "address"] if n in encrypted]


def test_import_seals_pages_by_column(tmp_path, keys_dir):
    source = tmp_path / "people.csv"
    source.write_text("id,first,last\n1,Ada,Lovelace\n2,,Hopper\n")
    target = tmp_path / "people.yalm"
    ok("import", source, target, "--public-key", keys_dir, "--no-durable", "--encrypt", "first,last",
       "--pqc-mode", "page", "--pqc-mode", "last=value", "--compression", "zstd")
    assert yalm.Reader(str(target)).info()["pqc_modes"] == {"first": "page", "last": "value"}
    assert "yes, by page" in ok("inspect", target)
    got = json.loads(ok("query", target, "--secret-key", keys_dir, "--format", "json"))
    assert [row["first"] for row in got] == ["Ada", None]
    bad = run("import", source, tmp_path / "bad.yalm", "--public-key", keys_dir, "--encrypt", "first",
              "--pqc-mode", "sealed")
    assert bad.returncode == 1 and "pqc_modes['first'] must be 'value' or 'page'" in bad.stderr


def test_query_into_a_reader_that_stops_early_ends_quietly(tmp_path, keys_dir):
    source = tmp_path / "many.csv"
    source.write_text("id,name\n" + "".join(f"{i},name-{i}\n" for i in range(20000)))
    ok("import", source, tmp_path / "many.yalm", "--public-key", keys_dir)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for output in ("table", "csv", "json"):
        # As `yalm query ... | head -n 1`: far more than a pipe holds, and the
        # reader goes away after its first line.
        query = subprocess.Popen([sys.executable, "-m", "yalm", "query", tmp_path / "many.yalm", "--format", output],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        assert query.stdout.readline()
        query.stdout.close()
        assert query.wait(timeout=120) == 0
        assert query.stderr.read() == b""
        query.stderr.close()


@pytest.mark.parametrize(
    "args, message",
    [
        (["query", "{dir}/missing.yalm"], "Cannot open: "),
        (["query", "{file}"], "encrypted column(s) ssn need the secret key"),
        (["query", "{file}", "--where", "id=x", "--columns", "id"], "--where 'id': the value is not an integer (id is an int32 column)"),
        (["query", "{file}", "--where", "id=1.5", "--columns", "id"], "the value is not an integer"),
        (["query", "{file}", "--where", "amount > 1e", "--columns", "id"], "--where 'amount': the value is not a number"),
        (["query", "{file}", "--where", "id", "--columns", "id"], "--where takes COLUMN OP VALUE"),
        (["query", "{file}", "--where", "id ~ 3", "--columns", "id"], "--where takes COLUMN OP VALUE"),
        (["query", "{file}", "--where", "nope >= 3", "--columns", "id"], "--where number 1: no column named 'nope'"),
        (["query", "{file}", "--where", "state in 'CA", "--columns", "id"], "--where 'state': a quote is not closed"),
        (["query", "{file}", "--where", "ssn = 0012", "--columns", "id"], "encrypted column(s) ssn need the secret key"),
        (["query", "{file}", "--secret-key", "{keys}", "--where", "ssn < 0012"], "only '==' and 'in' can filter"),
        (["query", "{file}", "--columns", "id,nope"], "no column named 'nope'"),
        (["query", "{file}", "--secret-key", "{dir}/people.csv"], "is not an ML-KEM-768 secret key"),
        (["query", "{keys}/public.key"], "not a .yalm file"),
        (["keygen", "{keys}"], "refusing to overwrite"),
        (["import", "{dir}/people.csv", "{dir}/x.yalm", "--public-key", "{keys}", "--encrypt", "nope"],
         "'nope', which is not a column"),
        (["import", "{dir}/people.csv", "{dir}/x.yalm", "--public-key", "{keys}/secret.key"],
         "is not an ML-KEM-768 public key"),
        (["import", "{dir}/people.txt", "{dir}/x.yalm", "--public-key", "{keys}"], "cannot tell the format"),
        (["import", "{dir}/people.csv", "{dir}/x.yalm", "--public-key", "{keys}", "--key-id", "abc"],
         "neither a key ID file nor 32 hexadecimal digits"),
    ],
)
def test_user_errors_are_one_line_without_traceback(data_file, keys_dir, args, message):
    names = {"file": data_file, "dir": data_file.parent, "keys": keys_dir}
    out = run(*[a.format(**names) for a in args])
    assert out.returncode == 1
    assert out.stdout == ""
    assert "Traceback" not in out.stderr
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"yalm {args[0]}: error: ") and message in lines[0], out.stderr


def test_wrong_command_line_is_a_usage_error():
    out = run("query")
    assert out.returncode == 2 and "usage:" in out.stderr and "Traceback" not in out.stderr


def test_console_script_of_an_installed_package(data_file):
    script = os.path.join(os.path.dirname(sys.executable), "yalm")
    if not os.path.exists(script):
        pytest.skip("the package is not installed in this interpreter's environment")
    out = subprocess.run([script, "inspect", str(data_file), "--format", "json"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["total_rows"] == 3


def test_keygen_refuses_a_directory_others_can_write(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    out = run("keygen", shared)
    assert out.returncode == 1 and "Traceback" not in out.stderr
    assert out.stderr == (f"yalm keygen: error: {shared}: refusing to keep keys in this directory: others than its "
                          "owner can write to it, so the key files could be swapped (use a directory only you can "
                          "write to, for example one made with mode 0700)\n")
    assert os.listdir(shared) == []


# Names and values that would act on a terminal if printed as they are: an
# escape sequence, a newline that forges an output line, a carriage return,
# the line separator U+2028, DEL, a tab and the C1 control CSI.
HOSTILE_NAMES = ["id\n#  forged line", "na\x1b[31mme", "sec\u2028ret"]
HOSTILE_VALUES = ["a\x1b]0;title\x07b", "two\nlines", "cr\rhere", "sep\u2028\u2029", "del\x7f tab\t csi\x9b"]
RAW_CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029]")  # all but the newline


@pytest.fixture(scope="module")
def hostile_file(tmp_path_factory, keys_dir):
    path = tmp_path_factory.mktemp("hostile") / "hostile.yalm"
    n = len(HOSTILE_VALUES)
    with yalm.Writer(str(path), HOSTILE_NAMES, ["int32", "string", "string"], [HOSTILE_NAMES[2]],
                     yalm.load_public_key(keys_dir), yalm.load_key_id(keys_dir)) as w:
        w.write_batch({HOSTILE_NAMES[0]: list(range(n)), HOSTILE_NAMES[1]: HOSTILE_VALUES,
                       HOSTILE_NAMES[2]: HOSTILE_VALUES[::-1]}, n)
    return path


def run_raw(*args):
    """The exit status, stdout and stderr as text, without newline
    translation (a carriage return stays one)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONUTF8="1")
    out = subprocess.run([sys.executable, "-m", "yalm", *map(str, args)], capture_output=True, timeout=120, env=env)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def test_text_output_escapes_what_a_terminal_acts_on(hostile_file, keys_dir):
    rc, inspect, _ = run_raw("inspect", hostile_file)
    assert rc == 0
    rc, table, _ = run_raw("query", hostile_file, "--secret-key", keys_dir)
    assert rc == 0
    for text in (inspect, table):
        assert not RAW_CONTROLS.search(text)
        for escaped in ("id\\n#  forged line", "na\\x1b[31mme", "sec\\u2028ret"):
            assert escaped in text
    assert not any(line.startswith("#  forged") for line in inspect.splitlines())
    # One line per column in the schema table, as for plain names.
    columns = inspect.split("\ncolumns\n")[1].split("\n\n")[0].splitlines()
    assert len(columns) == 1 + len(HOSTILE_NAMES)
    lines = table.splitlines()
    assert len(lines) == 2 + len(HOSTILE_VALUES)
    for shown in ("a\\x1b]0;title\\x07b", "two\\nlines", "cr\\rhere", "sep\\u2028\\u2029",
                  "del\\x7f tab\\t csi\\x9b"):
        assert shown in table and table.count(shown) == 2  # a structural and an encrypted column
    # An error naming the file's columns is one line, escaped as well.
    rc, out, err = run_raw("query", hostile_file, "--columns", "nope")
    assert rc == 1 and out == "" and len(err.splitlines()) == 1 and not RAW_CONTROLS.search(err)
    assert "na\\x1b[31mme" in err


def test_csv_and_json_carry_the_values_exactly(hostile_file, keys_dir):
    rc, text, _ = run_raw("query", hostile_file, "--secret-key", keys_dir, "--format", "csv")
    assert rc == 0
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows[0] == HOSTILE_NAMES
    assert rows[1:] == [[str(i), v, w] for i, (v, w) in enumerate(zip(HOSTILE_VALUES, HOSTILE_VALUES[::-1]))]
    # The lines a plain reader splits on are the rows' own; a carriage return is quoted.
    assert text.endswith("\n") and '"cr\rhere"' in text

    for args in (["query", hostile_file, "--secret-key", keys_dir, "--format", "json"],
                 ["inspect", hostile_file, "--format", "json"]):
        rc, text, _ = run_raw(*args)
        assert rc == 0
        assert not RAW_CONTROLS.search(text)
        got = json.loads(text)
        if args[0] == "query":
            assert got == [{HOSTILE_NAMES[0]: i, HOSTILE_NAMES[1]: v, HOSTILE_NAMES[2]: w}
                           for i, (v, w) in enumerate(zip(HOSTILE_VALUES, HOSTILE_VALUES[::-1]))]
        else:
            assert [c["name"] for c in got["columns"]] == HOSTILE_NAMES
