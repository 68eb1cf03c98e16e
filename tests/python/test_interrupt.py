"""Ctrl-C during long calls: a signal that arrives while a query or a
write_batch runs is raised from inside the call (KeyboardInterrupt, or
whatever the handler raises), and the reader or writer goes on working: the
next query returns every row, an interrupted batch leaves nothing in the
file, and the writer takes further batches and closes into a valid file.

The signal is simulated at a chosen point rather than at a time: the test
hook _interrupt_at_check(k) makes the k-th check for signals that the call
makes raise SIGINT, and _checks_made() tells how many checks the call made.
Python leaves a SIGINT that was ignored when it started ignored (nohup, a
background job of a script), so each test installs the handler it relies
on and restores the one it found."""

import contextlib
import signal

import pytest

import yalm
from yalm import yalm as ext

GROUPS, GROUP_ROWS = 20, 100_000
# The check that raises: past the first, so that the call is well under way.
INTERRUPTED_CHECK = 2


@contextlib.contextmanager
def interrupt_at_check(handler=None):
    """Simulates Ctrl-C at the call's INTERRUPTED_CHECK-th check for
    signals, with `handler` for SIGINT (Python's own if None). Yields a
    dict whose "checks" is, at the end, the checks the call made."""
    previous = signal.signal(signal.SIGINT, handler or signal.default_int_handler)
    ext._interrupt_at_check(INTERRUPTED_CHECK)
    made = {}
    try:
        yield made
    finally:
        made["checks"] = ext._checks_made()
        ext._interrupt_at_check(0)
        signal.signal(signal.SIGINT, previous)


def checks_of(run):
    """The checks for signals that run() makes when nothing interrupts it."""
    ext._interrupt_at_check(0)
    run()
    return ext._checks_made()


class Stop(Exception):
    pass


def handlers(obj):
    """(SIGINT handler, what the interrupted call raises): Python's own, and
    one that calls the busy object itself before raising its own error."""

    def close_then_stop(signum, frame):
        try:
            obj.close()
        except RuntimeError as e:
            raise Stop(str(e)) from None
        raise AssertionError("close() during the call did not fail")

    return [(None, KeyboardInterrupt, None), (close_then_stop, Stop, "busy with a")]


@pytest.fixture(scope="module")
def long_file(tmp_path_factory, key_pair, key_id):
    """2,000,000 rows of id and name in 20 row groups: a query checks for
    signals at least once a row group."""
    path = str(tmp_path_factory.mktemp("long") / "long.yalm")
    with yalm.Writer(path, ["id", "name"], ["int32", "string"], [], key_pair[0], key_id) as w:
        for g in range(GROUPS):
            ids = list(range(g * GROUP_ROWS, (g + 1) * GROUP_ROWS))
            w.write_batch({"id": ids, "name": [f"n{i % 1000}" for i in ids]}, GROUP_ROWS)
    return path


def check_all_rows(reader):
    got = reader.query()
    assert got["id"] == list(range(GROUPS * GROUP_ROWS))
    assert got["name"][::99_991] == [f"n{i % 1000}" for i in range(0, GROUPS * GROUP_ROWS, 99_991)]


@pytest.mark.parametrize("call", ["query", "to_pandas"])
@pytest.mark.parametrize("which", [0, 1], ids=["KeyboardInterrupt", "handler's own error"])
def test_interrupted_query_leaves_the_reader_usable(long_file, call, which):
    if call == "to_pandas":
        pytest.importorskip("pandas")
    with yalm.Reader(long_file) as reader:
        run = getattr(reader, call)
        whole = checks_of(run)
        assert whole > INTERRUPTED_CHECK

        handler, raised, message = handlers(reader)[which]
        with pytest.raises(raised, match=message), interrupt_at_check(handler) as made:
            run()
        # Raised from inside the call, at the check that raised: the call
        # made no check after it, where a whole call makes `whole`.
        assert made["checks"] == INTERRUPTED_CHECK
        assert not reader.closed
        check_all_rows(reader)


@pytest.mark.parametrize("which", [0, 1], ids=["KeyboardInterrupt", "handler's own error"])
def test_interrupted_write_batch_writes_nothing(path, public_key, secret_key, key_id, which):
    names, types = ["id", "name", "ssn", "card"], ["int32", "string", "string", "string"]

    def batch(first, n):
        ids = list(range(first, first + n))
        return {"id": ids, "name": [f"n{i}" for i in ids], "ssn": [f"ssn-{i}" for i in ids],
                "card": [f"card-{i}" for i in ids]}

    w = yalm.Writer(path, names, types, ["ssn", "card"], public_key, key_id)
    w.write_batch(batch(0, 10), 10)
    handler, raised, message = handlers(w)[which]
    big = batch(10, 100_000)  # 50 encrypted pages
    with pytest.raises(raised, match=message), interrupt_at_check(handler) as made:
        w.write_batch(big, 100_000)
    assert made["checks"] == INTERRUPTED_CHECK  # stopped there, well before its 50 pages
    assert not w.closed and "rows=10 open" in repr(w)
    w.write_batch(batch(100_010, 5), 5)
    w.close()

    with yalm.Reader(path) as reader:
        reader.set_secret_key(secret_key)
        assert reader.total_rows() == 15
        assert reader.info()["row_groups"][1]["rows"] == 5
        got = reader.query()
    assert got == {k: batch(0, 10)[k] + batch(100_010, 5)[k] for k in names}


def test_interrupted_check_of_every_block_leaves_the_reader_usable(tmp_path, key_pair, key_id):
    """yalm verify checks a signed file a window of blocks at a time, and
    checks for signals before each window."""
    verify_key, signing_key = ext._mldsa_keygen()
    path = str(tmp_path / "signed.yalm")
    with yalm.Writer(path, ["id", "name"], ["int32", "string"], [], key_pair[0], key_id,
                     signing_key=signing_key) as w:
        for g in range(4):
            ids = list(range(g * GROUP_ROWS, (g + 1) * GROUP_ROWS))
            w.write_batch({"id": ids, "name": [f"name-{i}" for i in ids]}, GROUP_ROWS)
    with yalm.Reader(path, verify_key=verify_key) as reader:
        assert checks_of(reader._check_every_block) > INTERRUPTED_CHECK
        with pytest.raises(KeyboardInterrupt), interrupt_at_check() as made:
            reader._check_every_block()
        assert made["checks"] == INTERRUPTED_CHECK
        reader._check_every_block()
