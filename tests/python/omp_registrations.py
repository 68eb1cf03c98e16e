"""Clears the registrations that the LLVM OpenMP runtime (the sanitizer
builds use it) leaves in /dev/shm when its process is killed.

The runtime registers each process in /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>
and removes the file at exit. A process killed with SIGKILL (the crash tests
kill writers on purpose) leaves its file behind, and a later process that is
given the same pid finds it and aborts with "OMP: Error #15 ... unknown
library already initialized". Only this user's files of pids that no longer
run are removed."""

import os
import re
import sys

SHM = "/dev/shm"
REGISTRATION = re.compile(r"__KMP_REGISTERED_LIB_(\d+)_(\d+)")


def clear_stale(directory=SHM):
    """Removes the stale registrations; returns how many."""
    try:
        names = os.listdir(directory)
    except OSError:
        return 0
    removed = 0
    for name in names:
        m = REGISTRATION.fullmatch(name)
        if not m or int(m.group(2)) != os.getuid():
            continue
        try:
            os.kill(int(m.group(1)), 0)
            continue  # the process runs
        except ProcessLookupError:
            pass
        except OSError:
            continue  # runs under another user, or cannot tell
        try:
            os.remove(os.path.join(directory, name))
            removed += 1
        except OSError:
            pass
    return removed


if __name__ == "__main__":
    n = clear_stale()
    if n:
        print(f"removed {n} stale OpenMP registration(s) from {SHM}", file=sys.stderr)
