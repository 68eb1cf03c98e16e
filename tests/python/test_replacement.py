"""yalm.Writer over an existing file: the file stays as it was until the new
one is complete and renamed over it (also when the writer fails or its
process is killed), the flushes to stable storage, and paths as the user
gave them."""

import gc
import json
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys

import pytest

import yalm

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pd = pytest.importorskip("pandas")

NAMES, TYPES, ENCRYPTED = ["id", "ssn"], ["int32", "string"], ["ssn"]
PARTIAL = re.compile(r"\..+\.[0-9a-f]{12}\.yalm-partial")


def batch(first, n):
    ids = list(range(first, first + n))
    return {"id": ids, "ssn": [f"s{i}" for i in ids]}


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def partials(directory):
    return [n for n in os.listdir(directory) if PARTIAL.fullmatch(n)]


@pytest.fixture
def old_file(tmp_path, public_key, key_id):
    """A complete file of ids 0..2, and its bytes."""
    path = str(tmp_path / "t.yalm")
    with yalm.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id) as w:
        w.write_batch(batch(0, 3), 3)
    return path, contents(path)


def ids(path, secret_key):
    with yalm.Reader(path) as r:
        r.set_secret_key(secret_key)
        return r.query()["id"]


def _close(w):
    w.close()


def _with_block(w):
    with w:
        pass


def _with_block_raising(w):
    with pytest.raises(KeyError):
        with w:
            raise KeyError("in the block")


def _refused_batch_then_close(w):
    with pytest.raises(RuntimeError, match="of the batch"):
        w.write_batch({"id": [1, 2], "ssn": ["x" * 300, "y"]}, 2)
    w.close()


def _deleted(w):
    del w
    gc.collect()


def _rename_fails(w, monkeypatch):
    def replace(src, dst):
        raise PermissionError(13, "Permission denied", dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(PermissionError):
        w.close()
    monkeypatch.undo()
    assert w.closed
    w.close()  # nothing more to do


# How a writer over an existing file ends, and the ids the file then holds
# (None: the old file, byte for byte).
ENDINGS = [
    (_close, [10, 11]),
    (_with_block, [10, 11]),
    (_with_block_raising, [10, 11]),  # the rows written are kept, as before
    (_refused_batch_then_close, [10, 11]),
    (_deleted, [10, 11]),
    (_rename_fails, None),
]


@pytest.mark.parametrize("end, expected", ENDINGS, ids=[e[0].__name__.strip("_") for e in ENDINGS])
def test_existing_file_stays_until_the_new_one_is_complete(old_file, public_key, key_id, secret_key, monkeypatch,
                                                           end, expected):
    path, old = old_file
    w = yalm.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id)
    w.write_batch(batch(10, 2), 2)
    assert contents(path) == old and len(partials(os.path.dirname(path))) == 1
    if end is _rename_fails:
        end(w, monkeypatch)
    else:
        end(w)
    del w
    gc.collect()
    if expected is None:
        assert contents(path) == old
    else:
        assert ids(path, secret_key) == expected
    assert partials(os.path.dirname(path)) == []


@pytest.mark.parametrize(
    "changes",
    [{"public_key": b"short"}, {"pqc_columns": ["nope"]}, {"column_types": ["int32", "nope"]}],
    ids=["key", "encrypted name", "type"],
)
def test_refused_construction_leaves_the_file_and_no_temporary(old_file, public_key, key_id, changes):
    path, old = old_file
    args = dict(path=path, column_names=NAMES, column_types=TYPES, pqc_columns=ENCRYPTED, public_key=public_key,
                key_id=key_id)
    args.update(changes)
    with pytest.raises((RuntimeError, KeyError)):
        yalm.Writer(**args)
    assert contents(path) == old and partials(os.path.dirname(path)) == []


@pytest.mark.parametrize("how", ["Writer", "write_table"])
@pytest.mark.parametrize("durable", [True, False])
def test_durable_flushes_the_file_then_its_directory(tmp_path, public_key, key_id, monkeypatch, how, durable):
    path = tmp_path / "t.yalm"
    synced = []
    real_fsync = os.fsync

    def fsync(fd):
        st = os.fstat(fd)
        synced.append(("directory" if stat.S_ISDIR(st.st_mode) else "file", st.st_ino))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    if how == "Writer":
        with yalm.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id, durable=durable) as w:
            w.write_batch(batch(0, 3), 3)
    else:
        frame = pd.DataFrame({"id": pd.Series([0, 1, 2], dtype="int32"), "ssn": ["s0", "s1", "s2"]})
        yalm.write_table(path, frame, ENCRYPTED, public_key=public_key, key_id=key_id, durable=durable)
    expected = [("file", os.stat(path).st_ino), ("directory", os.stat(tmp_path).st_ino)] if durable else []
    assert synced == expected


@pytest.mark.parametrize("durable", [1, None, "no"])
def test_durable_must_be_a_bool(tmp_path, public_key, key_id, durable):
    with pytest.raises(TypeError, match="durable must be True or False"):
        yalm.Writer(tmp_path / "t.yalm", NAMES, TYPES, ENCRYPTED, public_key, key_id, durable=durable)
    assert os.listdir(tmp_path) == []


def test_paths_are_shown_as_given(tmp_path, public_key, key_id, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = yalm.Writer(pathlib.Path("t.yalm"), NAMES, TYPES, ENCRYPTED, public_key, key_id)
    w.write_batch(batch(0, 1), 1)
    assert w.path == "t.yalm"
    assert repr(w) == "<yalm.Writer 't.yalm' columns=['id', 'ssn'] encrypted=['ssn'] rows=1 open>"
    w.close()
    assert repr(w) == "<yalm.Writer 't.yalm' columns=['id', 'ssn'] encrypted=['ssn'] rows=1 closed>"
    with yalm.Reader(pathlib.Path("t.yalm")) as r:
        assert r.path == "t.yalm" and r.total_rows() == 1
    with yalm.Reader(path=pathlib.PurePath("t.yalm")) as r:
        assert r.total_rows() == 1


# A writer left open when the interpreter exits is finalised and renamed,
# as it was finalised in place before.
LEFT_OPEN = r"""
import sys
import yalm
pk, sk = yalm.keygen()
w = yalm.Writer(sys.argv[1], ["id"], ["int32"], [], pk, yalm.generate_key_id())
w.write_batch({"id": [1, 2, 3]}, 3)
"""


def test_writer_left_open_at_exit_is_completed(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", LEFT_OPEN, str(tmp_path / "t.yalm")], capture_output=True,
                         text=True, timeout=120, env=env)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    assert yalm.Reader(str(tmp_path / "t.yalm")).query() == {"id": [1, 2, 3]}
    assert partials(tmp_path) == []


# Forks writers over an existing file and kills each with SIGKILL at a chosen
# point, never at a time: before each of its page writes in turn (the test
# hook raises SIGINT at a chosen check for signals, made before each), as it
# renames the finished temporary, or not at all. The file must then be the
# old one or the complete new one, never anything else.
KILLED = r"""
import json, os, signal, sys
import pandas as pd
import yalm
from yalm import yalm as ext

path, how, points = sys.argv[1], sys.argv[2], int(sys.argv[3])
pk, sk = yalm.keygen()
kid = yalm.generate_key_id()
N, BATCH = 12, 500

def ids_from(first):
    return list(range(first, first + N * BATCH))

def write(first):
    ids = ids_from(first)
    if how == "Writer":
        with yalm.Writer(path, ["id", "ssn"], ["int32", "string"], ["ssn"], pk, kid) as w:
            for b in range(N):
                part = ids[b * BATCH:(b + 1) * BATCH]
                w.write_batch({"id": part, "ssn": [f"s{i}" for i in part]}, len(part))
    else:
        frame = pd.DataFrame({"id": pd.Series(ids, dtype="int32"), "ssn": [f"s{i}" for i in ids]})
        yalm.write_table(path, frame, ["ssn"], public_key=pk, key_id=kid, row_group_size=BATCH)

def read():
    with yalm.Reader(path) as r:
        r.set_secret_key(sk)
        return r.query()["id"]

def die(*args):
    os.kill(os.getpid(), signal.SIGKILL)

def run(first, kill=None):
    pid = os.fork()
    if pid == 0:
        try:
            if kill == "rename":
                os.replace = die  # the finished temporary is renamed next
            elif kill is not None:
                signal.signal(signal.SIGINT, die)
                ext._interrupt_at_check(kill)
            write(first)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)

run(0)
run(10**6)
old_ids = ids_from(10**6)
# One page a batch: a check before each of the N page writes.
kills = [*range(1, N + 1), "rename", None]
outcomes, stale = [], []
for point in range(points):
    new_first = 10**7 * (point + 2)
    run(new_first, kill=kills[point % len(kills)])
    got = read()
    if got == old_ids:
        outcomes.append("old")
    elif got == ids_from(new_first):
        outcomes.append("new")
        old_ids = got
    else:
        outcomes.append("damaged")
    # The killed writer's temporary, if it had one: recoverable from its
    # journal, it stays until a later write completes.
    stale.append(sum(n.endswith(".yalm-partial") for n in os.listdir(os.path.dirname(path))))
run(1)
left = sorted(n for n in os.listdir(os.path.dirname(path)) if n.endswith(".yalm-partial"))
print(json.dumps({"outcomes": outcomes, "stale": stale, "left": left, "last": read() == ids_from(1)}))
"""


@pytest.mark.parametrize("how", ["Writer", "write_table"])
def test_writer_killed_at_any_point_leaves_the_old_file(tmp_path, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", KILLED, str(tmp_path / "t.yalm"), how, "24"], capture_output=True,
                         text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert "damaged" not in result["outcomes"], result
    # Every kill (before each of the 12 page writes, at the rename) left the
    # old file; the one write not killed, of every 14, left the new one.
    assert result["outcomes"] == ["new" if point % 14 == 13 else "old" for point in range(24)], result
    # Kills landed while the temporary was being written; each left at most
    # one temporary, and the last, completed write removed them all.
    stale = result["stale"]
    assert max(stale) >= 1 and result["left"] == [] and result["last"], result
    assert all(now <= before + 1 for before, now in zip([0] + stale, stale)), result
