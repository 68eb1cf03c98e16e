"""Writers and readers in forked children: the child can neither use nor
finalise the parent's object, and a lock held by another thread at the fork
does not hang the child."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

import yalm
from messages import FOREIGN
from yalm import yalm as ext

# Long enough for a hang to be a hang, short enough for the suite.
CHILD_TIMEOUT = 30


def in_child(fn, timeout=CHILD_TIMEOUT) -> str:
    """Runs fn() in a forked child and returns the text it returned. The
    child always leaves through os._exit, so it never runs the rest of the
    test session; a child that does not answer in time is killed."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            text, status = str(fn()), 0
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            text, status = f"child raised {type(e).__name__}: {e}", 1
        try:
            os.write(write_end, text.encode())
        finally:
            os._exit(status)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    chunks = []
    try:
        while True:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                pytest.fail(f"the child did not finish within {timeout} s")
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
    text = b"".join(chunks).decode()
    assert os.waitstatus_to_exitcode(status) == 0, text
    return text


# The parent writes a row group and forks; while the child waits it writes a
# second one, then lets the child do ACTION, waits for it, writes a third
# and closes. "exit" leaves the child through sys.exit (interpreter shutdown,
# the writer still referenced), "drop" deletes the child's last reference,
# "call" uses the writer there.
WRITER_AFTER_FORK = r"""
import gc, json, os, sys
import yalm

path, action = sys.argv[1:]
pk, sk = yalm.keygen()
w = yalm.Writer(path, ["id", "ssn"], ["int32", "string"], ["ssn"], pk, yalm.generate_key_id())

def batch(start, n):
    return {"id": list(range(start, start + n)), "ssn": [f"s{i}" for i in range(start, start + n)]}

w.write_batch(batch(0, 5000), 5000)
go_read, go_write = os.pipe()
report_read, report_write = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(go_read, 1)
    report = {}
    if action == "call":
        for name, call in [("write_batch", lambda: w.write_batch(batch(0, 1), 1)), ("close", w.close),
                           ("exit", lambda: w.__exit__(None, None, None))]:
            try:
                call()
                report[name] = "no error"
            except RuntimeError as e:
                report[name] = str(e)
        report["closed"], report["repr"] = w.closed, repr(w)
    os.write(report_write, json.dumps(report).encode())
    os.close(report_write)
    if action == "exit":
        sys.exit(0)
    if action == "drop":
        del w
        gc.collect()
    os._exit(0)
os.close(report_write)
w.write_batch(batch(5000, 5000), 5000)
os.write(go_write, b"x")
with os.fdopen(report_read) as f:
    child = json.loads(f.read())
_, status = os.waitpid(pid, 0)
w.write_batch(batch(10000, 7), 7)
w.close()
r = yalm.Reader(path)
r.set_secret_key(sk)
data = r.query()
print(json.dumps({"child": child, "status": os.waitstatus_to_exitcode(status), "parent": os.getpid(),
                  "rows": r.total_rows(), "complete": data == batch(0, 10007)}))
"""


@pytest.mark.parametrize("action", ["exit", "drop", "call"])
def test_child_of_a_writer_leaves_the_parents_file_alone(tmp_path, action):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", WRITER_AFTER_FORK, str(tmp_path / "f.yalm"), action],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert "Exception ignored" not in out.stderr, out.stderr
    report = json.loads(out.stdout)
    assert (report["status"], report["rows"], report["complete"]) == (0, 10007, True)
    if action == "call":
        child = report["child"]
        for name in ("write_batch", "close", "exit"):
            assert re.match(FOREIGN.format(kind="Writer"), child[name]), child
        assert f"process {report['parent']} " in child["close"]
        assert child["closed"] is False
        assert child["repr"].endswith(f"opened in process {report['parent']}>")


def test_reader_forked_while_a_query_holds_its_lock(write_file, open_reader, secret_key):
    """The fork is made from inside a query, at a chosen check for signals
    (the test hook raises SIGINT there and its handler forks): the query's
    lock is held and its scan thread at work, whatever the machine's load."""
    n = 60000
    at = write_file(["id", "ssn"], ["int32", "string"], ["ssn"],
                    [{"id": list(range(n)), "ssn": [f"{i:09d}" for i in range(n)]}])
    r = open_reader(at)

    def child():
        # Everything answers at once: the lock the parent's query holds is
        # never waited for.
        errors = []
        for call in (r.query, r.info, r.schema, r.total_rows, r.close, lambda: r.set_secret_key(secret_key),
                     r.to_pandas):
            try:
                call()
                errors.append("no error")
            except RuntimeError as e:
                errors.append(str(e))
        assert all(re.match(FOREIGN.format(kind="Reader"), e) for e in errors), errors
        assert not r.closed and r.path == at
        assert repr(r).endswith(f"opened in process {os.getppid()}>")
        return "ok"

    forked = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: forked.append(in_child(child)))
    ext._interrupt_at_check(2)
    try:
        assert len(r.query()["id"]) == n  # the handler returned: the query went on
    finally:
        ext._interrupt_at_check(0)
        signal.signal(signal.SIGINT, previous)
    assert forked == ["ok"]
    # A reader whose last reference the child drops: destroyed there
    # without a word, and still usable in the parent.
    other = [yalm.Reader(at)]
    assert in_child(lambda: other.clear() or "dropped") == "dropped"
    assert other[0].total_rows() == n
    assert r.query(where={"id": 7}) == {"id": [7], "ssn": ["000000007"]}
    r.close()
