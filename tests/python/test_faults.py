"""A disk that fills up under the compiled writer (yalm.yalm.Writer, which
writes in place; yalm.Writer adds the replacement of whole files): the failing call raises
RuntimeError "Write failed: File too large" (the system's reason after the
fixed text), and once there is room again the same writer takes further
batches, closes, and the file holds every accepted batch.

Each case runs in a child interpreter that lowers its own file size limit
(RLIMIT_FSIZE, with SIGXFSZ ignored so that writes fail instead of killing
it) and raises it again after the failure."""

import json
import os
import subprocess
import sys

import pytest

import yalm

SCRIPT = r"""
import json, os, resource, signal, sys
import yalm

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path, phase, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
pk, sk = yalm.keygen()
# The compiled writer writes in place, so the file's size can be watched.
w = yalm.yalm.Writer(path, ["id", "state", "ssn"], ["int32", "string", "string"], ["ssn"], pk,
                yalm.generate_key_id())


def batch(first, n):
    ids = list(range(first, first + n))
    return {"id": ids, "state": [f"st{i % 50}" for i in ids], "ssn": [f"ssn-{i}" for i in ids]}


accepted = []


def write(first, n):
    w.write_batch(batch(first, n), n)
    accepted.extend(range(first, first + n))


write(0, 100)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
size_before = os.path.getsize(path)
resource.setrlimit(resource.RLIMIT_FSIZE, (size_before + room, hard))
errors = []
try:
    if phase == "batch":
        write(100, 5000)  # two encrypted pages
    else:
        w.close()
except RuntimeError as e:
    errors.append(str(e))
closed_after_failure = w.closed
written_up_to_limit = os.path.getsize(path) == size_before + room
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

if phase == "batch":
    write(100, 5000)  # the failed batch, again
write(5100, 7)
w.close()
r = yalm.Reader(path)
r.set_secret_key(sk)
got = r.query()
print(json.dumps({
    "errors": errors,
    "closed_after_failure": closed_after_failure,
    "written_up_to_limit": written_up_to_limit,
    "ids_match": got["id"] == accepted,
    "ssn_match": got["ssn"] == [f"ssn-{i}" for i in accepted],
    "state_match": got["state"] == [f"st{i % 50}" for i in accepted],
    "total_rows": r.total_rows(),
}))
"""

# Bytes of room left after the first row group (100 rows: 4096-aligned
# Section 2 of 100 slots of 272 bytes). The batch of 5000 rows has a 28-byte
# header, about 70 kB of Section 1, padding, and two pages of 4096 and 904
# slots; closing writes about 2 kB of tail and then the file header.
CASES = [
    ("batch", 0, "no room at all"),
    ("batch", 10, "in the row group header"),
    ("batch", 30000, "in Section 1"),
    ("batch", 120000, "in the first page"),
    ("batch", 1300000, "in the second page"),
    ("close", 0, "no room for the tail"),
    ("close", 100, "in the offset table and manifest"),
]


@pytest.mark.parametrize("phase, room, where", CASES, ids=[c[2] for c in CASES])
def test_full_disk_is_reported_and_the_writer_recovers(tmp_path, phase, room, where):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path / "f.yalm"), phase, str(room)],
                         capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    assert result == {
        "errors": ["Write failed: File too large"],
        "closed_after_failure": False,
        "written_up_to_limit": True,  # the failure is where the case says
        "ids_match": True,
        "ssn_match": True,
        "state_match": True,
        "total_rows": 100 + (5000 if phase == "batch" else 0) + 7,
    }


@pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="no writable /dev/full")
def test_full_device_says_so(public_key, key_id):
    with pytest.raises(RuntimeError) as e:
        yalm.yalm.Writer("/dev/full", ["id"], ["int32"], [], public_key, key_id)
    assert str(e.value) == "Write failed: No space left on device"
    # yalm.Writer replaces regular files only, as write_table does.
    with pytest.raises(OSError, match="not a regular file"):
        yalm.Writer("/dev/full", ["id"], ["int32"], [], public_key, key_id)
