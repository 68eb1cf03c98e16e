"""A directory fit to keep key files in, and new key files written there:
only its owner (this user, or root) can write to it, and no one else can
rename it or any directory on the way to it, so the key files in it cannot
be swapped."""

from __future__ import annotations

import errno
import os
import stat

# Directories that save_keypair creates, whatever the umask.
_KEY_DIRECTORY_MODE = 0o700


def make_directories(directory: str) -> None:
    """Creates `directory` and its missing parents with mode 0700, whatever
    the umask. A directory that existed is left as it is."""
    missing = []
    path = directory
    while path and not os.path.isdir(path):
        missing.append(path)
        head, tail = os.path.split(path)
        if not tail:  # "a/b/"
            head, tail = os.path.split(head)
        if head == path:
            break
        path = head
    for path in reversed(missing):
        try:
            os.mkdir(path, _KEY_DIRECTORY_MODE)
        except FileExistsError:
            if os.path.isdir(path):
                continue  # made meanwhile by someone else: not ours to change
            raise
        # The umask may have taken bits away; set exactly this mode on the
        # directory just made (not on a link someone put in its place).
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.fchmod(fd, _KEY_DIRECTORY_MODE)
        finally:
            os.close(fd)


def check_key_directory(directory: str) -> None:
    """PermissionError unless only its owner (this user, or root) can write
    to the directory that `directory` names, and no one else can rename it
    or any directory on the way to it."""
    st = os.stat(directory)
    if not stat.S_ISDIR(st.st_mode):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), directory)
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        who = "others than its owner can write to it"
    elif st.st_uid not in (os.geteuid(), 0):
        who = f"it belongs to another user (uid {st.st_uid})"
    else:
        check_ancestors(directory)
        return
    _refuse(directory, who)


def check_ancestors(directory: str) -> None:
    """PermissionError if another user could rename `directory` (which
    need not exist yet) or a directory on the way to it."""
    who = _unsafe_ancestor(directory)
    if who is not None:
        _refuse(directory, who)


def _refuse(directory: str, who: str) -> None:
    raise PermissionError(
        errno.EACCES,
        f"refusing to keep keys in this directory: {who}, so the key files could be swapped "
        "(use a directory only you can write to, for example one made with mode 0700)",
        directory,
    )


def _unsafe_ancestor(directory: str) -> str | None:
    """Why another user could rename `directory` or a directory on the way
    to it (what refuses it), or None. Every directory the path is looked up
    in counts, those holding symbolic links on the way included: one that
    others can write to without the sticky bit (which lets only an entry's
    owner rename it, as in /tmp), or that belongs to another user than
    root or this one."""
    for ancestor in _lookup_directories(directory):
        try:
            st = os.stat(ancestor)
        except FileNotFoundError:
            break  # the rest is made by save_keypair, private
        if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not st.st_mode & stat.S_ISVTX:
            return f"others than its owner can write to {ancestor}, which holds it, without the sticky bit"
        if st.st_uid not in (os.geteuid(), 0):
            return f"{ancestor}, which holds it, belongs to another user (uid {st.st_uid})"
    return None


# Links followed on the way to a directory before giving up, as the system does.
_MAX_SYMLINKS = 40


def _lookup_directories(path: str) -> list[str]:
    """The directories that the lookup of `path` searches, in order and
    each once, as the system resolves it: the parent of each name on the
    way, a link's target resolved in its turn; not `path` itself."""
    searched: list[str] = []
    pending = os.path.abspath(path).split(os.sep)
    current = os.sep
    links = 0
    while pending:
        name = pending.pop(0)
        if name in ("", "."):
            continue
        if name == "..":
            current = os.path.dirname(current)
            continue
        if current not in searched:
            searched.append(current)
        candidate = os.path.join(current, name)
        if os.path.islink(candidate):
            links += 1
            if links > _MAX_SYMLINKS:
                raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
            target = os.readlink(candidate)
            if os.path.isabs(target):
                current = os.sep
            pending = target.split(os.sep) + pending
        else:
            current = candidate
    return searched


def write_new_file(path: str, data: bytes, mode: int) -> None:
    # O_EXCL: a file that appeared since the check is not overwritten either.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0), mode)
    try:
        os.fchmod(fd, mode)  # exactly this mode, whatever the umask
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
