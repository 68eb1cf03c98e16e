"""yalm.Writer over an existing file: the file stays as it was until the new
one is complete and renamed over it (also when the writer fails, its `with`
block is left by an exception, or its process is killed), the temporary is
written through the descriptor that created it, the flushes to stable
storage, and paths as the user gave them."""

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
from yalm import _files, _writing
from yalm import yalm as ext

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


# How a writer over an existing file ends, the ids the file then holds
# (None: the old file, byte for byte), and whether the temporary is kept
# for yalm.recover.
ENDINGS = [
    (_close, [10, 11], False),
    (_with_block, [10, 11], False),
    (_with_block_raising, None, True),  # the rows written are for yalm.recover
    (_refused_batch_then_close, [10, 11], False),
    (_deleted, [10, 11], False),
    (_rename_fails, None, False),
]


@pytest.mark.parametrize("end, expected, kept", ENDINGS, ids=[e[0].__name__.strip("_") for e in ENDINGS])
def test_existing_file_stays_until_the_new_one_is_complete(old_file, public_key, key_id, secret_key, monkeypatch,
                                                           end, expected, kept):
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
    assert len(partials(os.path.dirname(path))) == kept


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


@pytest.fixture(scope="module")
def signer():
    """(verify key, signing key)."""
    return ext._mldsa_keygen()


def _refused_first_batch(w):
    w.write_batch({"id": [1, 2], "ssn": ["x" * 300, "y"]}, 2)


def _ctrl_c_after_a_row_group(w):
    w.write_batch(batch(10, 2), 2)
    signal.raise_signal(signal.SIGINT)


def _own_error_after_a_refused_batch(w):
    w.write_batch(batch(10, 2), 2)
    with pytest.raises(RuntimeError, match="of the batch"):
        _refused_first_batch(w)
    raise LookupError("the caller's own")


# How a `with` block is left by an exception, what it raises, and whether a
# row group was written (then kept for yalm.recover).
LEFT_BY = [
    (_refused_first_batch, RuntimeError, False),
    (_ctrl_c_after_a_row_group, KeyboardInterrupt, True),
    (_own_error_after_a_refused_batch, LookupError, True),
]


@pytest.mark.parametrize("leave, error, wrote", LEFT_BY, ids=[e[0].__name__.strip("_") for e in LEFT_BY])
def test_with_block_left_by_an_exception_replaces_and_signs_nothing(tmp_path, public_key, key_id, secret_key, signer,
                                                                    leave, error, wrote):
    path = str(tmp_path / "t.yalm")
    verify_key, signing_key = signer
    with yalm.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id, signing_key=signing_key) as w:
        w.write_batch(batch(0, 3), 3)
    old = contents(path)

    with pytest.raises(error) as caught:
        with yalm.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id, signing_key=signing_key) as w:
            leave(w)
    assert w.closed
    assert contents(path) == old
    with yalm.Reader(path, verify_key=verify_key) as r:
        assert r.total_rows() == 3
    notes = getattr(caught.value, "__notes__", [])
    if not wrote:
        assert os.listdir(tmp_path) == ["t.yalm"] and notes == []
        return
    (partial,) = partials(tmp_path)
    assert sorted(os.listdir(tmp_path)) == sorted(["t.yalm", partial, partial + ext._JOURNAL_SUFFIX])
    assert notes == [_files.kept_for_recovery(path, str(tmp_path / partial))]
    # Never finalised, so never signed: only recover makes a file of it, and
    # that one is unsigned.
    with pytest.raises(RuntimeError):
        yalm.Reader(str(tmp_path / partial))
    with pytest.raises(FileExistsError):
        yalm.recover(path)
    assert yalm.recover(path, overwrite=True).rows == 2
    assert ids(path, secret_key) == [10, 11]
    with pytest.raises(RuntimeError, match="not signed"):
        yalm.Reader(path, verify_key=verify_key)
    assert os.listdir(tmp_path) == ["t.yalm"]


@pytest.mark.parametrize("interrupted_at", [0, 2], ids=["before any row group", "after two"])
def test_write_table_and_import_interrupted_replace_nothing(tmp_path, public_key, key_id, secret_key, monkeypatch,
                                                            capsys, interrupted_at):
    import yalm.cli

    path = str(tmp_path / "t.yalm")
    frame = pd.DataFrame({"id": pd.Series(range(5), dtype="int32"), "ssn": [f"s{i}" for i in range(5)]})
    yalm.write_table(path, frame.iloc[:1], ENCRYPTED, public_key=public_key, key_id=key_id)
    old = contents(path)
    real_write_stored = _writing.Writer._write_stored
    written = []

    def write_stored(writer, batch, count):  # Ctrl-C as the batch of row `interrupted_at` is handed over
        if sum(written) == interrupted_at:
            raise KeyboardInterrupt
        written.append(count)
        return real_write_stored(writer, batch, count)

    monkeypatch.setattr(_writing.Writer, "_write_stored", write_stored)
    with pytest.raises(KeyboardInterrupt) as caught:
        yalm.write_table(path, frame, ENCRYPTED, public_key=public_key, key_id=key_id, row_group_size=1)
    assert contents(path) == old
    assert len(partials(tmp_path)) == (interrupted_at > 0)
    assert len(getattr(caught.value, "__notes__", [])) == (interrupted_at > 0)

    frame.to_csv(tmp_path / "in.csv", index=False)
    yalm.save_keypair(tmp_path / "keys", public_key, secret_key, key_id)
    written.clear()
    status = yalm.cli.main(["import", str(tmp_path / "in.csv"), path, "--public-key", str(tmp_path / "keys"),
                            "--encrypt", "ssn", "--row-group-size", "1"])
    assert status == 130 and contents(path) == old
    err = capsys.readouterr().err
    assert ("yalm recover" in err) == (interrupted_at > 0)
    monkeypatch.undo()
    if interrupted_at:
        assert yalm.recover(path, overwrite=True).rows == interrupted_at
        assert ids(path, secret_key) == list(range(interrupted_at))


def _swap_for_a_link_to(victim):
    """A FileReplacement._create_temporary that, once the temporary is
    created and open, puts a link to `victim` in its place (as another user
    who can write the directory could), keeping the file aside."""
    real = _files.FileReplacement._create_temporary

    def create(self):
        temporary, fd = real(self)
        os.rename(temporary, temporary + ".aside")
        os.symlink(victim, temporary)
        return temporary, fd

    return create


def _rekey_over(path, public_key, key_id, secret_key):
    yalm.rekey(path, path + ".rekeyed", secret_key=secret_key, public_key=public_key, key_id=key_id)


WRITERS = {
    "Writer": lambda path, pk, kid, sk: _close(_writer_of(path, pk, kid)),
    "write_table": lambda path, pk, kid, sk: yalm.write_table(
        path, pd.DataFrame({"id": pd.Series([7], dtype="int32"), "ssn": ["x"]}), ENCRYPTED, public_key=pk, key_id=kid),
}


def _writer_of(path, public_key, key_id):
    w = yalm.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id)
    w.write_batch(batch(7, 1), 1)
    return w


@pytest.mark.parametrize("how", ["Writer", "write_table", "rekey"])
def test_temporary_swapped_for_a_link_is_not_written_through(old_file, public_key, key_id, secret_key, monkeypatch,
                                                             how):
    path, old = old_file
    victim = os.path.join(os.path.dirname(path), "victim")
    with open(victim, "wb") as f:
        f.write(b"precious")
    monkeypatch.setattr(_files.FileReplacement, "_create_temporary", _swap_for_a_link_to(victim))
    # The new file is complete, but the name it was to be renamed from is
    # not its own any more: nothing is renamed.
    with pytest.raises(OSError, match="replaced by another"):
        if how == "rekey":
            _rekey_over(path, public_key, key_id, secret_key)
        else:
            WRITERS[how](path, public_key, key_id, secret_key)
    monkeypatch.undo()
    assert contents(victim) == b"precious" and contents(path) == old
    (aside,) = [n for n in os.listdir(os.path.dirname(path)) if n.endswith(".aside")]
    expected = [0, 1, 2] if how == "rekey" else [7]
    assert ids(os.path.join(os.path.dirname(path), aside), secret_key) == expected


def test_a_file_linked_at_the_journals_name_is_never_truncated(old_file, public_key, key_id, monkeypatch):
    path, old = old_file
    victim = os.path.join(os.path.dirname(path), "victim")
    with open(victim, "wb") as f:
        f.write(b"precious")
    real = _files.FileReplacement._create_temporary

    def create(self):
        temporary, fd = real(self)
        os.link(victim, temporary + ext._JOURNAL_SUFFIX)
        return temporary, fd

    monkeypatch.setattr(_files.FileReplacement, "_create_temporary", create)
    with pytest.raises(RuntimeError, match="Cannot create journal: .*: File exists"):
        yalm.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id)
    assert contents(victim) == b"precious" and contents(path) == old


# Lists, in a program started while files are open, the descriptors it
# inherited that name a file of the directory.
LIST_INHERITED = r"""
import json, os, sys
found = []
for fd in os.listdir("/proc/self/fd"):
    try:
        target = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        continue
    if target.startswith(sys.argv[1]):
        found.append(target)
print(json.dumps(found))
"""


def test_no_descriptor_is_inherited_by_programs_started(old_file, public_key, key_id):
    path, _ = old_file
    directory = os.path.dirname(path) + os.sep
    writer = _writer_of(path, public_key, key_id)
    compiled = ext.Writer(path + ".direct", NAMES, TYPES, ENCRYPTED, public_key, key_id)
    compiled.write_batch(batch(0, 1), 1)
    reader = yalm.Reader(path)
    try:
        out = subprocess.run([sys.executable, "-c", LIST_INHERITED, directory], close_fds=False,
                             capture_output=True, text=True, timeout=120)
    finally:
        reader.close()
        compiled.close()
        writer.close()
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == []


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
