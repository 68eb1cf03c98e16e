"""Crash recovery: writers killed at random points (SIGKILL at a random one
of the page writes, through the test hook that raises SIGINT at a chosen
check for signals; death at a random byte of the files, through the file
size limit;
self-kill between the finished file and its rename or journal removal), then
yalm.recover(): every row group that completed before the death reads back,
decrypted, equal to what was written, and nothing else. Also the journal's
own checks: a torn record, a journal of another file, nothing to recover, a
live writer, and a finished file leaving no journal; a file that appears at
the path meanwhile is never replaced; the journal is read a record at a time
and Ctrl-C is honoured between records."""

import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

import yalm
from yalm import _files
from yalm import yalm as ext

NAMES, TYPES, ENCRYPTED = ["id", "name", "ssn"], ["int32", "string", "string"], ["ssn"]
JOURNAL = ext._JOURNAL_SUFFIX


def batch(first, n):
    ids = list(range(first, first + n))
    return {"id": ids, "name": [f"n{i}" for i in ids], "ssn": [f"ssn-{i:09d}" for i in ids]}


def rows(path, secret_key):
    with yalm.Reader(path) as r:
        r.set_secret_key(secret_key)
        return r.query()


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.endswith((JOURNAL, _files.TEMPORARY_SUFFIX)))


def killed_writer(path, public_key, key_id, batches, compiled=False):
    """Writes `batches` (first id, rows) as row groups and leaves the files
    as a writer that died then leaves them: the temporary (or the file
    itself, for the compiled writer) and its journal, held by nobody."""
    w = (ext.Writer if compiled else yalm.Writer)(path, NAMES, TYPES, ENCRYPTED, public_key, key_id)
    for first, n in batches:
        w.write_batch(batch(first, n), n)
    w._discard()  # closes the file and the journal without finalizing
    if not compiled:
        w._replacement._close()  # releases the temporary's lock and leaves it


@pytest.fixture
def killed(tmp_path, public_key, key_id):
    """killed(compiled) -> (target, partial file, journal) of a writer that
    wrote row groups of 3 and 2 rows and died."""

    def make(compiled=False):
        target = str(tmp_path / "t.yalm")
        killed_writer(target, public_key, key_id, [(0, 3), (3, 2)], compiled)
        if compiled:
            return target, target, target + JOURNAL
        (partial,) = [n for n in os.listdir(tmp_path) if n.endswith(_files.TEMPORARY_SUFFIX)]
        partial = str(tmp_path / partial)
        return target, partial, partial + JOURNAL

    return make


@pytest.mark.parametrize("compiled", [False, True], ids=["Writer", "compiled"])
def test_recover_keeps_the_whole_row_groups_and_cuts_the_rest(killed, secret_key, compiled):
    target, partial, journal = killed(compiled)
    # A row group in flight: bytes past the last one the journal vouches for.
    with open(partial, "ab") as f:
        f.write(b"\x5a" * 5000)
    report = yalm.recover(target)
    assert (report.row_groups, report.rows, report.dropped_bytes) == (2, 5, 5000)
    assert (report.dropped_row_groups, report.torn_journal_bytes) == (0, 0)
    assert rows(target, secret_key) == batch(0, 5)
    assert leftovers(os.path.dirname(target)) == []
    text = str(report)
    assert "2 row groups, 5 rows" in text and "5,000 bytes after the last whole row group" in text


def test_recovered_file_is_the_file_the_writer_would_have_closed(tmp_path, public_key, key_id):
    path = str(tmp_path / "t.yalm")
    w = ext.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id, nullable=["name"])
    for first, n in [(0, 5000), (5000, 1), (5001, 0)]:
        w.write_batch(batch(first, n), n)
    shutil.copy(path, tmp_path / "c.yalm")
    shutil.copy(path + JOURNAL, tmp_path / ("c.yalm" + JOURNAL))
    w.close()
    assert not os.path.exists(path + JOURNAL)  # a finished file leaves no journal
    yalm.recover(tmp_path / "c.yalm")
    with open(path, "rb") as a, open(tmp_path / "c.yalm", "rb") as b:
        assert a.read() == b.read()


def test_torn_journal_record_is_ignored(killed, secret_key):
    target, partial, journal = killed()
    shutil.copy(partial, partial + ".keep")
    shutil.copy(journal, journal + ".keep")
    size = os.path.getsize(journal)
    # Into the last record's body, and into its 8-byte prefix (a record of
    # one manifest entry and two statistics entries is 1226 bytes); and the
    # last record lost to zeros, as a file system may leave it.
    for cut, zeros in ((1, 0), (500, 0), (1220, 0), (1226, 1226)):
        shutil.copy(partial + ".keep", partial)
        shutil.copy(journal + ".keep", journal)
        os.truncate(journal, size - cut)
        with open(journal, "ab") as f:
            f.write(bytes(zeros))
        report = yalm.recover(target, overwrite=True)
        assert (report.row_groups, report.rows) == (1, 3)
        assert report.torn_journal_bytes > 0 and report.dropped_bytes > 0
        assert rows(target, secret_key) == batch(0, 3)


def test_damaged_or_foreign_journals_are_refused_and_leave_both_files(killed, tmp_path, public_key, key_id):
    target, partial, journal = killed()
    other = str(tmp_path / "o.yalm")
    killed_writer(other, public_key, key_id, [(0, 3), (3, 2)], compiled=True)
    with open(journal, "rb") as f:
        original = f.read()
    with open(other + JOURNAL, "rb") as f:
        foreign = f.read()
    os.remove(other + JOURNAL)
    flipped_record = bytearray(original)
    flipped_record[-1] ^= 1  # the last record's CRC fails: torn, dropped
    cases = [
        (foreign, RuntimeError, "does not belong to this file"),
        (b"not a journal at all" * 4, RuntimeError, "Not a yalm journal"),
        (bytes([original[0] ^ 1]) + original[1:], RuntimeError, "Not a yalm journal"),
    ]
    with open(partial, "rb") as f:
        partial_bytes = f.read()
    for content, error, message in cases:
        with open(journal, "wb") as f:
            f.write(content)
        with pytest.raises(error, match=message):
            yalm.recover(target)
        with open(partial, "rb") as f:
            assert f.read() == partial_bytes
        assert not os.path.exists(target)
    with open(journal, "wb") as f:
        f.write(bytes(flipped_record))
    assert yalm.recover(target, durable=False).row_groups == 1

    # A journal cut inside its header: its writer died creating it, before
    # any row group; nothing to recover, and both are removed.
    os.remove(target)
    target, partial, journal = killed()
    os.truncate(journal, 71)
    with pytest.raises(FileNotFoundError, match="nothing to recover"):
        yalm.recover(target)
    assert leftovers(tmp_path) == []


def test_nothing_to_recover_live_writers_and_an_existing_file(tmp_path, killed, public_key, key_id, secret_key):
    target = str(tmp_path / "t.yalm")
    with pytest.raises(FileNotFoundError, match="no partial file with a crash-recovery journal"):
        yalm.recover(target)
    live = yalm.Writer(target, NAMES, TYPES, ENCRYPTED, public_key, key_id)
    live.write_batch(batch(0, 1), 1)
    with pytest.raises(FileNotFoundError, match="a live writer is still writing it"):
        yalm.recover(target)
    live.close()
    assert leftovers(tmp_path) == []

    killed()
    with pytest.raises(FileExistsError, match="overwrite=True"):
        yalm.recover(target)
    assert rows(target, secret_key)["id"] == [0]
    assert yalm.recover(target, overwrite=True).rows == 5
    assert rows(target, secret_key) == batch(0, 5)


def test_write_table_leaves_no_journal_whether_it_completes_or_fails(tmp_path, public_key, key_id):
    pd = pytest.importorskip("pandas")
    target = tmp_path / "t.yalm"
    frame = pd.DataFrame({"id": pd.Series([1, 2, 3], dtype="int32"), "ssn": ["a", "b", "c" * 300]})
    with pytest.raises(RuntimeError, match="row 2 of the table"):
        yalm.write_table(target, frame, ["ssn"], public_key=public_key, key_id=key_id, row_group_size=1,
                         pqc_width=256)
    assert os.listdir(tmp_path) == []
    yalm.write_table(target, frame.iloc[:2], ["ssn"], public_key=public_key, key_id=key_id, row_group_size=1)
    assert os.listdir(tmp_path) == ["t.yalm"]


def test_a_new_writer_keeps_a_recoverable_temporary_until_it_completes(killed, public_key, key_id, secret_key):
    target, partial, journal = killed()
    w = yalm.Writer(target, NAMES, TYPES, ENCRYPTED, public_key, key_id)
    assert os.path.exists(partial) and os.path.exists(journal)
    w.write_batch(batch(100, 1), 1)
    w.close()
    assert leftovers(os.path.dirname(target)) == []
    assert rows(target, secret_key)["id"] == [100]


def test_cli_recover_prints_the_report(killed, capsys):
    import yalm.cli

    target, _, _ = killed()
    assert yalm.cli.main(["recover", target]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"recovered {target}: 2 row groups, 5 rows\n")
    assert yalm.cli.main(["recover", target]) == 1
    assert "nothing to recover" in capsys.readouterr().err


def test_a_file_that_appears_while_recovering_is_never_replaced(killed, monkeypatch, public_key, key_id, secret_key):
    target, partial, journal = killed()
    real = ext._recover_file

    def recover_file(*args, **kwargs):
        # A writer of the path completes between the check for a file there
        # and the rename.
        result = real(*args, **kwargs)
        with yalm.Writer(target, NAMES, TYPES, ENCRYPTED, public_key, key_id) as w:
            w.write_batch(batch(100, 1), 1)
        return result

    monkeypatch.setattr(ext, "_recover_file", recover_file)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        yalm.recover(target)
    monkeypatch.undo()
    assert rows(target, secret_key)["id"] == [100]
    assert os.path.exists(partial) and os.path.exists(journal)  # recovered, for --force
    assert yalm.recover(target, overwrite=True).rows == 5
    assert rows(target, secret_key) == batch(0, 5)


def test_recover_reads_the_journal_a_record_at_a_time(killed, monkeypatch, secret_key):
    hole = 768 << 20
    target, partial, journal = killed()
    # The appends a file system lost, as a hole at the journal's end.
    os.truncate(journal, os.path.getsize(journal) + hole)
    real = ext._recover_file
    results = []

    def recover_file(*args, **kwargs):
        results.append(real(*args, **kwargs))
        return results[-1]

    monkeypatch.setattr(ext, "_recover_file", recover_file)
    report = yalm.recover(target)
    assert (report.row_groups, report.rows, report.torn_journal_bytes) == (2, 5, hole)
    # A record of one manifest entry and two statistics entries is 1226 bytes.
    assert results[0]["largest_journal_read"] == 1226
    assert rows(target, secret_key) == batch(0, 5)


def test_ctrl_c_during_recover_is_honoured_between_records(tmp_path, public_key, key_id, secret_key, monkeypatch):
    groups, interrupted_at = 8, 3
    target = str(tmp_path / "t.yalm")
    killed_writer(target, public_key, key_id, [(g, 1) for g in range(groups)])
    before = {n: (tmp_path / n).read_bytes() for n in os.listdir(tmp_path)}
    real = ext._recover_file
    calls, interrupt = [], [interrupted_at]

    def ctrl_c_at_a_record():
        calls.append(None)
        if len(calls) == interrupt[0]:
            signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(ext, "_recover_file", lambda *a, **k: real(*a, each_record=ctrl_c_at_a_record, **k))
    with pytest.raises(KeyboardInterrupt):
        yalm.recover(target)
    assert len(calls) == interrupted_at
    assert {n: (tmp_path / n).read_bytes() for n in os.listdir(tmp_path)} == before

    calls.clear()
    interrupt[0] = None
    assert yalm.recover(target).row_groups == groups
    assert len(calls) == groups
    assert rows(target, secret_key) == batch(0, groups)


# Forks writers and kills each at a random point; the parent recovers and
# checks the file after each. Runs in its own interpreter, so that forking
# leaves pytest's threads alone. Kills (chosen by a seeded generator, none
# by a clock, so that every run makes the same kills): SIGKILL at a random
# check for signals (one before each page of the encrypted column is
# written; past the last one the write completes); death at the first write past a random byte
# offset (the file size limit, SIGXFSZ); SIGKILL after the last row group or
# after the file is finished but before it is renamed or its journal removed.
KILLS = r"""
import json, os, random, resource, signal, sys
import yalm
from yalm import yalm as ext
from yalm import _files

directory, points = sys.argv[1], int(sys.argv[2])
pk, sk = yalm.keygen()
kid = yalm.generate_key_id()
NAMES, TYPES = ["id", "name", "ssn"], ["int32", "string", "string"]

def plan(seed):
    rng = random.Random(seed)
    sizes = [rng.choice([1, 7, 64, 300, 4097]) for _ in range(rng.randint(1, 8))]
    return [(sum(sizes[:i]), n) for i, n in enumerate(sizes)]

def batch(first, n):
    ids = list(range(first, first + n))
    return {"id": ids, "name": [f"n{i}" for i in ids], "ssn": [f"ssn-{i:09d}" for i in ids]}

def die(*args):
    os.kill(os.getpid(), signal.SIGKILL)

def child(path, how, kill, durable, batches, report, limit, check):
    if kill == "check":
        signal.signal(signal.SIGINT, die)
        ext._interrupt_at_check(check)
    if kill == "byte":
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    if kill == "finished" and how == "Writer":
        os.replace = die  # the finished temporary is renamed next
    if kill == "renamed":
        _files._unlink_quietly = die  # its journal is removed next
    w = (yalm.Writer if how == "Writer" else ext.Writer)(path, NAMES, TYPES, ["ssn"], pk, kid, durable=durable)
    for first, n in batches:
        w.write_batch(batch(first, n), n)
        os.write(report, b"g")
    if kill == "after row groups":
        die()
    if kill == "finished" and how == "compiled":
        w._keep_journal()
        w.close()
        die()
    w.close()
    os.write(report, b"c")

def run(path, how, kill, durable, batches, limit=None, check=None):
    r, report = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            child(path, how, kill, durable, batches, report, limit, check)
        finally:
            os._exit(0)
    os.close(report)
    os.waitpid(pid, 0)
    got = b""
    while chunk := os.read(r, 4096):
        got += chunk
    os.close(r)
    return got.count(b"g"), b"c" in got

def size_of(how, batches):  # of the file a plan writes
    run(os.path.join(directory, "probe.yalm"), how, None, False, batches)
    size = os.path.getsize(os.path.join(directory, "probe.yalm"))
    os.remove(os.path.join(directory, "probe.yalm"))
    return size

counts = {"points": 0, "recovered": 0, "row_groups_recovered": 0, "rows_recovered": 0, "row_groups_written": 0,
          "dropped_bytes": 0, "in_tail": 0, "torn_journal_records": 0, "nothing_to_recover": 0, "complete": 0,
          "by_kill": {}}
failures = []
rng = random.Random(1)
special = ["after row groups", "finished", "renamed"]
point = 0
while point < points:
    how = ("Writer", "compiled")[point % 2]
    kill = ("check", "byte")[point // 2 % 2] if point % 16 >= 2 else special[point // 16 % 3]
    if how == "compiled" and kill == "renamed":
        kill = "after row groups"
    durable = rng.random() < 0.25
    batches = plan(point)
    path = os.path.join(directory, f"t{point}.yalm")
    pages = sum(-(-n // 4096) for _, n in batches)  # of the encrypted column
    check = rng.randint(1, pages + 1) if kill == "check" else None
    limit = rng.randint(1, int(size_of(how, batches) * 1.05)) if kill == "byte" else None
    done, closed = run(path, how, kill, durable, batches, limit, check)
    counts["points"] += 1
    counts["by_kill"][kill] = counts["by_kill"].get(kill, 0) + 1
    counts["row_groups_written"] += done
    try:
        report = yalm.recover(path)
    except FileNotFoundError:
        report = None
    if report is None and done == 0 and not closed and (how == "compiled" or not os.path.exists(path)):
        # Died before its journal began: nothing was vouched for.
        counts["nothing_to_recover"] += 1
        if os.path.exists(path):
            os.remove(path)
    else:
        if report is None:  # finished and renamed before the kill
            counts["complete"] += 1
            kept = len(batches)
        else:
            counts["recovered"] += 1
            kept = report.row_groups
            counts["row_groups_recovered"] += kept
            counts["rows_recovered"] += report.rows
            counts["dropped_bytes"] += report.dropped_bytes
            counts["in_tail"] += kept == len(batches) and report.dropped_bytes > 0
            counts["torn_journal_records"] += report.torn_journal_bytes > 0
        # Every row group reported complete, and at most the one whose
        # report the kill cut off besides; a durable writer's last record
        # may still have been on its way (its flush under way).
        if not done - durable <= kept <= min(done + 1, len(batches)):
            failures.append([point, how, kill, durable, "row groups", done, kept])
        try:
            with yalm.Reader(path) as reader:
                reader.set_secret_key(sk)
                if reader.query() != batch(0, sum(n for _, n in batches[:kept])):
                    failures.append([point, how, kill, durable, "rows", done, kept])
        except Exception as e:
            failures.append([point, how, kill, durable, "read", str(e)])
        os.remove(path)
    left = [n for n in os.listdir(directory) if n.startswith((f"t{point}.", f".t{point}."))]
    if left:
        failures.append([point, how, kill, durable, "left", left])
    point += 1
print(json.dumps({"counts": counts, "failures": failures[:20]}))
"""


# Every point is made, however busy the machine (the subprocess' time limit
# only guards against a hang).
KILL_POINTS = 300


def test_writers_killed_at_random_points_recover_every_completed_row_group(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", KILLS, str(tmp_path), str(KILL_POINTS)], capture_output=True,
                         text=True, timeout=900, env=env)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    counts = result["counts"]
    print(json.dumps(counts))
    assert result["failures"] == [], result
    assert counts["points"] == KILL_POINTS, counts
    # The kills landed everywhere: before the journal began, inside row
    # groups, inside the tail, and after the file was finished.
    assert min(counts["nothing_to_recover"], counts["in_tail"], counts["complete"]) > 0, counts
    assert counts["recovered"] > counts["points"] // 2 and counts["dropped_bytes"] > 0, counts
