"""The durable writer flushes each row group and appends its journal record
on a thread of its own while the next row group is written. Killed at every
step of that thread and at every page write of a multi-row-group write, the
writer leaves a file that yalm.recover completes with every row group but at
most the last two, each as written; a step that fails is raised by the next
write_batch or by close(), and by every call after; a scratch writer
(durable=False) flushes nothing and journals each row group at once.

The kills and failures come from test hooks that count the journal's steps
(_fault_at_flush_point) and the checks for signals before each page write
(_interrupt_at_check), never from a clock."""

import errno
import json
import os
import subprocess
import sys

import pytest

import yalm
from yalm import _files
from yalm import yalm as ext

NAMES, TYPES, ENCRYPTED = ["id", "ssn"], ["int32", "string"], ["ssn"]
# Row groups of one and two encrypted pages.
BATCHES = [(0, 5000), (5000, 3), (5003, 4100), (9103, 10)]
# A durable record's steps: the data flushed, the record written, the
# journal flushed; then, at close, the finished file flushed.
STEPS_PER_RECORD = 3


def batch(first, n):
    ids = list(range(first, first + n))
    return {"id": ids, "ssn": [f"ssn-{i:09d}" for i in ids]}


def rows_of(first_groups):
    return batch(0, sum(n for _, n in BATCHES[:first_groups]))


@pytest.fixture(autouse=True)
def no_fault_left():
    yield
    ext._fault_at_flush_point(0, 0)


KILLS = r"""
import json, os, signal, sys
import yalm
from yalm import yalm as ext

directory, batches = sys.argv[1], json.loads(sys.argv[2])
pk, sk = yalm.keygen()
kid = yalm.generate_key_id()

def batch(first, n):
    ids = list(range(first, first + n))
    return {"id": ids, "ssn": [f"ssn-{i:09d}" for i in ids]}

def die(*args):
    os.kill(os.getpid(), signal.SIGKILL)

def write(path, report):
    with yalm.Writer(path, ["id", "ssn"], ["int32", "string"], ["ssn"], pk, kid) as w:  # durable
        for first, n in batches:
            w.write_batch(batch(first, n), n)
            os.write(report, b"g")
    os.write(report, b"c")

def killed_at(path, kind, point):
    # Forks a writer that dies at `point`; (row groups it saw written, closed).
    r, report = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            if kind == "check":
                signal.signal(signal.SIGINT, die)
                ext._interrupt_at_check(point)
            else:
                ext._fault_at_flush_point(point, 0)
            write(path, report)
        finally:
            os._exit(0)
    os.close(report)
    os.waitpid(pid, 0)
    got = b""
    while chunk := os.read(r, 4096):
        got += chunk
    os.close(r)
    return got.count(b"g"), b"c" in got

# Every step of a whole write, counted on a write that completes.
ext._fault_at_flush_point(0, 0)
ext._interrupt_at_check(0)
probe = os.path.join(directory, "probe.yalm")
write(probe, os.open(os.devnull, os.O_WRONLY))
points = {"flush": ext._flush_points_made(), "check": ext._checks_made()}
os.remove(probe)

results = []
for kind, count in points.items():
    for point in range(1, count + 1):
        path = os.path.join(directory, f"{kind}{point}.yalm")
        done, closed = killed_at(path, kind, point)
        try:
            kept = yalm.recover(path).row_groups
        except FileNotFoundError:
            kept = None  # renamed into place, or nothing to recover
        with yalm.Reader(path) as reader:
            reader.set_secret_key(sk)
            got = reader.query()
        left = sorted(n for n in os.listdir(directory) if n.startswith((f"{kind}{point}.", f".{kind}{point}.")))
        results.append({"kind": kind, "point": point, "done": done, "closed": closed, "kept": kept,
                        "rows": len(got["id"]), "rows_match": got == batch(0, len(got["id"])), "left": left})
        os.remove(path)
print(json.dumps({"points": points, "results": results}))
"""


def test_killed_at_every_step_recover_loses_at_most_the_last_two_row_groups(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", KILLS, str(tmp_path), json.dumps(BATCHES)], capture_output=True,
                         text=True, timeout=600, env=env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    records = len(BATCHES)
    pages = sum(-(-n // ext.ROWS_PER_PAGE) for _, n in BATCHES)
    assert report["points"] == {"flush": STEPS_PER_RECORD * records + 1, "check": pages}
    for r in report["results"]:
        kept = r["kept"] if r["kept"] is not None else records
        # The rows read are those of the row groups kept, as written.
        assert r["rows_match"] and r["rows"] == sum(n for _, n in BATCHES[:kept]), r
        assert r["left"] == [f"{r['kind']}{r['point']}.yalm"], r
        # Lost: at most the row group whose record was on its way and the
        # one being written.
        assert max(0, r["done"] - 1) <= kept <= r["done"] + 1, r
        if r["kind"] == "flush":
            # Killed before step `point`: the records before it are in the
            # journal, a record written but not yet flushed as well (the
            # process died, the system did not); once the last record is,
            # every row group is kept.
            record, step = divmod(r["point"] - 1, STEPS_PER_RECORD)
            assert kept == (records if record == records else record + (step == 2)), r
    assert not report["results"][-1]["closed"]


@pytest.mark.parametrize("point", range(1, STEPS_PER_RECORD * 3 + 1))
def test_a_failed_flush_is_raised_by_every_later_call_and_recover_keeps_what_it_vouched_for(
        tmp_path, public_key, secret_key, key_id, point):
    target = str(tmp_path / "t.yalm")
    failing_record = (point - 1) // STEPS_PER_RECORD
    ext._fault_at_flush_point(point, errno.EIO)
    w = yalm.Writer(target, NAMES, TYPES, ENCRYPTED, public_key, key_id)
    errors = []
    for first, n in BATCHES[:3]:
        try:
            w.write_batch(batch(first, n), n)
        except RuntimeError as e:
            errors.append(str(e))
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            w.close()
        errors.append(str(raised.value))
    # Raised first by the write after the one whose record failed (or by
    # close), then by every call.
    assert errors == [f"Write failed: {os.strerror(errno.EIO)}"] * (2 - failing_record + 2)
    w.__exit__(RuntimeError, raised.value, None)
    assert not os.path.exists(target)
    if failing_record == 0:
        assert sorted(os.listdir(tmp_path)) == []  # nothing was vouched for
        return
    assert yalm.recover(target).row_groups == failing_record
    with yalm.Reader(target) as r:
        r.set_secret_key(secret_key)
        assert r.query() == rows_of(failing_record)


@pytest.mark.parametrize("durable, steps", [(True, STEPS_PER_RECORD * len(BATCHES) + 1), (False, len(BATCHES))])
def test_only_a_durable_writer_flushes_and_a_scratch_one_journals_each_row_group_at_once(
        path, public_key, key_id, durable, steps):
    ext._fault_at_flush_point(0, 0)  # counts only
    w = ext.Writer(path, NAMES, TYPES, ENCRYPTED, public_key, key_id, durable=durable)
    for i, (first, n) in enumerate(BATCHES):
        w.write_batch(batch(first, n), n)
        if not durable:
            assert ext._flush_points_made() == i + 1  # the record, written before the call returns
            assert _files.journal_has_records(path + ext._JOURNAL_SUFFIX)
    w.close()
    assert ext._flush_points_made() == steps
