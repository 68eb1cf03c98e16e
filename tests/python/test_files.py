"""Replacing files with write_table, yalm.Writer (and yalm import): modes,
owners and symbolic links as open(path, "w") would treat them, and the
temporaries of killed writers."""

import errno
import fcntl
import os
import re
import signal
import stat
import subprocess
import sys

import pytest

import yalm
import yalm.cli

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pd = pytest.importorskip("pandas")

from yalm import _files  # noqa: E402

PARTIAL = re.compile(r"\.t\.yalm\.[0-9a-f]{12}\.yalm-partial")


def frame(first=0, n=3):
    return pd.DataFrame({"id": pd.Series(range(first, first + n), dtype="int32"),
                         "ssn": [f"s{i}" for i in range(first, first + n)]})


@pytest.fixture(params=["write_table", "Writer"])
def write(request, public_key, key_id):
    def write_table(path, data=None, **kwargs):
        yalm.write_table(path, frame() if data is None else data, ["ssn"], public_key=public_key, key_id=key_id,
                         **kwargs)

    def writer(path, data=None, **kwargs):
        data = frame() if data is None else data
        with yalm.Writer(path, ["id", "ssn"], ["int32", "string"], ["ssn"], public_key, key_id, **kwargs) as w:
            w.write_batch({"id": data["id"].tolist(), "ssn": data["ssn"].tolist()}, len(data))

    return write_table if request.param == "write_table" else writer


@pytest.fixture
def umask():
    """umask(value) for the rest of the test."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


def ids(path, secret_key):
    with yalm.Reader(str(path)) as r:
        r.set_secret_key(secret_key)
        return r.query()["id"]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("old_mode", [0o600, 0o640, 0o444, 0o666], ids=oct)
def test_replaced_file_keeps_its_mode(tmp_path, write, umask, old_mode, secret_key):
    target = tmp_path / "t.yalm"
    write(target)
    os.chmod(target, old_mode)
    umask(0o022)
    write(target, frame(10))
    assert mode(target) == old_mode
    assert ids(target, secret_key) == [10, 11, 12]


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002, 0o000], ids=oct)
def test_new_file_gets_the_mode_open_gives(tmp_path, write, umask, mask):
    umask(mask)
    write(tmp_path / "t.yalm")
    with open(tmp_path / "by-open", "w"):
        pass
    assert mode(tmp_path / "t.yalm") == mode(tmp_path / "by-open") == 0o666 & ~mask


# What the system lets fchown do: everything (root), keep only the group
# (an owner who belongs to it), or nothing.
@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
@pytest.mark.parametrize("allowed, kept", [("all", (1234, 5678)), ("group", (0, 5678)), ("none", (0, 0))])
def test_replaced_file_keeps_owner_and_group_where_permitted(tmp_path, write, monkeypatch, allowed, kept):
    target = tmp_path / "t.yalm"
    write(target)
    os.chown(target, 1234, 5678)
    os.chmod(target, 0o640)
    real_fchown = os.fchown

    def fchown(fd, uid, gid):
        if allowed == "none" or (allowed == "group" and uid != -1):
            raise PermissionError(errno.EPERM, "Operation not permitted")
        real_fchown(fd, uid, gid)

    monkeypatch.setattr(os, "fchown", fchown)
    write(target, frame(5))
    st = os.stat(target)
    assert (st.st_uid, st.st_gid) == kept and stat.S_IMODE(st.st_mode) == 0o640


@pytest.mark.parametrize(
    "links, target",
    [
        ({"t.yalm": "real/data.yalm"}, "real/data.yalm"),                       # to another directory
        ({"t.yalm": "one", "one": "real/two", "real/two": "data.yalm"}, "real/data.yalm"),  # a chain, relative hops
        ({"t.yalm": "real/missing.yalm"}, "real/missing.yalm"),                 # dangling: the file is created
        ({"via": "real"}, "real/t.yalm"),                                        # a linked directory on the way
    ],
)
def test_symlinks_are_written_through(tmp_path, write, secret_key, links, target):
    (tmp_path / "real").mkdir()
    if target == "real/data.yalm":
        write(tmp_path / target)
        os.chmod(tmp_path / target, 0o600)
    for name, points_to in links.items():
        os.symlink(points_to, tmp_path / name)
    path = tmp_path / ("via/t.yalm" if "via" in links else "t.yalm")
    write(path, frame(20))
    for name, points_to in links.items():
        assert os.readlink(tmp_path / name) == points_to  # every link stays as it was
    assert ids(tmp_path / target, secret_key) == [20, 21, 22]
    if target == "real/data.yalm":
        assert mode(tmp_path / target) == 0o600
    leftovers = [n for d in (tmp_path, tmp_path / "real") for n in os.listdir(d) if n.endswith(".yalm-partial")]
    assert leftovers == []


def test_what_open_refuses_is_refused(tmp_path, write):
    os.symlink("b", tmp_path / "a")
    os.symlink("a", tmp_path / "b")
    with pytest.raises(OSError) as caught:
        write(tmp_path / "a")
    assert caught.value.errno == errno.ELOOP
    (tmp_path / "d").mkdir()
    with pytest.raises(IsADirectoryError):
        write(tmp_path / "d")
    with pytest.raises(FileNotFoundError):
        write(tmp_path / "no-such-dir" / "t.yalm")
    assert sorted(os.listdir(tmp_path)) == ["a", "b", "d"] and os.listdir(tmp_path / "d") == []


# Writes a table in row groups of one row and stops for good before the
# second, having said so: the parent then kills it.
STOPS_WHILE_WRITING = r"""
import sys, time
import pandas as pd
import yalm, yalm.frames

path = sys.argv[1]
slice_ = yalm.frames._Column.slice
def slow_slice(self, start, stop):
    if start == 1:
        print("writing", flush=True)
        time.sleep(600)
    return slice_(self, start, stop)
yalm.frames._Column.slice = slow_slice
pk, sk = yalm.keygen()
yalm.write_table(path, pd.DataFrame({"id": pd.Series([1, 2], dtype="int32")}), public_key=pk,
                 key_id=yalm.generate_key_id(), row_group_size=1)
"""


def partials(directory):
    return sorted(n for n in os.listdir(directory) if PARTIAL.fullmatch(n))


def test_temporaries_of_killed_writers_are_removed_and_live_ones_kept(tmp_path, write, secret_key):
    target = tmp_path / "t.yalm"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", STOPS_WHILE_WRITING, str(target)], stdout=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "writing\n"
        live = partials(tmp_path)
        assert len(live) == 1
        write(target)  # beside a live writer: its temporary is kept
        assert partials(tmp_path) == live and ids(target, secret_key) == [0, 1, 2]
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    assert partials(tmp_path) == live  # left behind by the killed writer

    # Near misses and other targets' temporaries, one held by a live writer
    # of this target, and a directory and a link that match the pattern.
    others = [".t.yalm.0123456789ab.yalm-partial.bak", ".t.yalm.0123456789a.yalm-partial",
              ".t.yalm.0123456789AB.yalm-partial", "t.yalm.0123456789ab.yalm-partial",
              ".u.yalm.0123456789ab.yalm-partial", ".t.yalm.x.0123456789ab.yalm-partial"]
    for name in others:
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / ".t.yalm.aaaaaaaaaaaa.yalm-partial").mkdir()
    os.symlink(tmp_path / others[0], tmp_path / ".t.yalm.bbbbbbbbbbbb.yalm-partial")
    held = tmp_path / ".t.yalm.cccccccccccc.yalm-partial"
    with open(held, "wb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        write(target, frame(30))
        remaining = set(os.listdir(tmp_path))
    assert remaining == {"t.yalm", held.name, ".t.yalm.aaaaaaaaaaaa.yalm-partial",
                         ".t.yalm.bbbbbbbbbbbb.yalm-partial", *others}
    assert ids(target, secret_key) == [30, 31, 32]

    # Once nobody holds it, the next writer removes it: here `yalm import`.
    keys = yalm.save_keypair(tmp_path / "keys")
    (tmp_path / "in.csv").write_text("id,ssn\n7,x\n")
    assert yalm.cli.main(["import", str(tmp_path / "in.csv"), str(target), "--public-key", keys.public_key,
                          "--encrypt", "ssn"]) == 0
    assert held.name not in os.listdir(tmp_path)
    assert _files.remove_stale_temporaries(str(target)) == []
