"""Replacing a file whole: the new file is written under a temporary name in
the target's directory and renamed over the target once complete.

- The target is the file that ``open(path, "w")`` would write: symbolic links
  are followed to the file they name (which is created if a dangling link
  names a file that does not exist), and the link itself stays a link.
- A replaced file keeps its mode, and its owner and group where the system
  lets this process set them; a new file gets the mode ``open`` would give.
- A temporary is named ``.<target name>.<random hex>.yalm-partial`` and is
  locked (``flock``) by its writer for as long as it works on it, so that
  the temporary of a killed writer can be told from a live one: before
  writing, the temporaries of the same target that nobody holds are removed.
- While a temporary is written, its crash-recovery journal lies beside it
  (the temporary's name and ``.yalm-journal``). A killed writer's temporary
  that has a journal is recoverable data (yalm.recover): a new writer of the
  same target keeps it until the new file has replaced the target; the
  other temporaries nobody holds are removed when a writer starts.
- A durable commit flushes the temporary to stable storage (fsync) before
  the rename, and the directory after it, so that the new file, complete,
  is what the target names after a power cut as soon as commit() returns.
- The temporary is opened once, when it is created (exclusively, without
  following links, not inherited by programs started), and written through
  that descriptor (``fd``): a name swapped for a link meanwhile is never
  written through.
"""

from __future__ import annotations

import errno
import fcntl
import os
import re
import secrets
import stat

from . import _signing
from . import yalm as _ext

TEMPORARY_SUFFIX = ".yalm-partial"
# The crash-recovery journal of a file is named after it, with this suffix.
JOURNAL_SUFFIX = _ext._JOURNAL_SUFFIX
# Random bytes in a temporary's name (twice as many hex digits).
_RANDOM_BYTES = 6
# Links followed before giving up with ELOOP, as the system does.
_MAX_SYMLINKS = 40
# Fresh names tried when a temporary is taken away before it is locked.
_CREATE_ATTEMPTS = 8
# What open(path, "w") asks for; the umask takes its part away.
_NEW_FILE_MODE = 0o666
# A temporary that replaces an existing file is private until it is complete.
_PRIVATE_MODE = 0o600


def resolve_target(path) -> str:
    """The absolute path of the file that open(path, "w") would write."""
    path = os.fspath(path)
    if path.endswith(os.sep):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    directory, name = os.path.split(os.path.abspath(path))
    for _ in range(_MAX_SYMLINKS):
        directory = os.path.realpath(directory)
        target = os.path.join(directory, name)
        try:
            link = os.readlink(target)
        except OSError as e:
            if e.errno in (errno.EINVAL, errno.ENOENT):  # not a link, or nothing there yet
                return target
            raise
        directory, name = os.path.split(os.path.join(directory, link))
        if not name:  # a link to "dir/"
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def temporary_name_pattern(name: str) -> re.Pattern:
    """The names of the temporaries of a target named `name`."""
    return re.compile(
        re.escape(f".{name}.") + f"[0-9a-f]{{{2 * _RANDOM_BYTES}}}" + re.escape(TEMPORARY_SUFFIX)
    )


def _same_file(opened: os.stat_result, path: str) -> bool:
    """Whether `path` still names the file `opened` describes."""
    try:
        now = os.lstat(path)
    except FileNotFoundError:
        return False
    return (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino)


def lock_if_unheld(path: str) -> int | None:
    """An open descriptor of the regular file `path`, holding its exclusive
    flock, or None when it is not there, not a regular file, or held (by a
    live writer, or any other holder)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        opened = os.fstat(fd)
        if stat.S_ISREG(opened.st_mode):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # fails while its writer lives
            if _same_file(opened, path):
                return fd
    except OSError:
        pass
    os.close(fd)
    return None


def journal_has_records(journal: str) -> bool:
    """Whether the journal `journal` vouches for at least one row group."""
    try:
        return os.lstat(journal).st_size > _ext._JOURNAL_HEADER_SIZE
    except OSError:
        return False


def kept_for_recovery(shown: str, temporary: str) -> str:
    """The note added to the error that ended a write whose row groups are
    kept for yalm.recover."""
    return (f"{shown} was left as it was; the row groups written before this error are kept in {temporary} with "
            f"its journal: `yalm recover {shown}` (yalm.recover) makes a file of them, over a file already there "
            "only with --force (overwrite=True)")


def has_journal(path: str) -> bool:
    """Whether the file `path` has a journal that got as far as its header:
    one cut shorter (its writer died creating it) vouches for nothing."""
    try:
        return os.lstat(path + JOURNAL_SUFFIX).st_size >= _ext._JOURNAL_HEADER_SIZE
    except OSError:
        return False


def remove_stale_temporaries(target: str, keep_journaled: bool = False) -> list[str]:
    """Removes the temporaries of `target` that no live writer holds, with
    their journals, and returns their paths; with `keep_journaled`, those
    that have a journal (recoverable by yalm.recover) are kept. Journals
    whose file is gone, and, unless `keep_journaled`, the journal of a
    writer killed while writing `target` itself, are removed as well when
    nobody holds them. Names that do not match exactly, files that are not
    regular files, and files this process cannot lock or remove are left."""
    directory, name = os.path.split(target)
    pattern = temporary_name_pattern(name)
    try:
        entries = os.listdir(directory)
    except OSError:
        return []
    removed = []
    for entry in entries:
        candidate = os.path.join(directory, entry)
        if entry.endswith(JOURNAL_SUFFIX) and pattern.fullmatch(entry[:-len(JOURNAL_SUFFIX)]):
            if not os.path.lexists(candidate[:-len(JOURNAL_SUFFIX)]):
                _remove_if_unheld(candidate)
            continue
        if not pattern.fullmatch(entry):
            continue
        journal = candidate + JOURNAL_SUFFIX
        if keep_journaled and has_journal(candidate):
            continue
        fd = lock_if_unheld(candidate)
        if fd is None:
            continue
        try:
            if os.path.lexists(journal) and not _remove_if_unheld(journal):
                continue
            os.unlink(candidate)
            removed.append(candidate)
        except OSError:
            pass
        finally:
            os.close(fd)
    if os.path.isfile(target) and not (keep_journaled and has_journal(target)):
        _remove_if_unheld(target + JOURNAL_SUFFIX)
    return removed


def _remove_if_unheld(path: str) -> bool:
    """Removes `path` if nobody holds it; whether it is gone."""
    fd = lock_if_unheld(path)
    if fd is None:
        return not os.path.lexists(path)
    try:
        os.unlink(path)
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _keep_owner_and_mode(fd: int, old: os.stat_result) -> None:
    """Gives the file `fd` the owner, group and mode of `old`, as far as
    this process may: only root can give a file to another owner, and an
    owner can give it only to a group it belongs to."""
    own = os.fstat(fd)
    if (own.st_uid, own.st_gid) != (old.st_uid, old.st_gid):
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except PermissionError:
            if own.st_gid != old.st_gid:
                try:
                    os.fchown(fd, -1, old.st_gid)
                except PermissionError:
                    pass
    # After the owner: a change of owner clears the set-user/group-ID bits.
    os.fchmod(fd, stat.S_IMODE(old.st_mode))


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _sync_directory(directory: str) -> None:
    """Flushes `directory`'s entries to stable storage. A file system that
    cannot sync a directory (EINVAL) has nothing more to flush there."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno != errno.EINVAL:
            raise
    finally:
        os.close(fd)


def check_output_options(where: str, durable, signing_key, durable_where: str | None = None) -> None:
    """Refuses, before any file is touched, the options every function that
    writes a file takes alike: `durable` must be True or False (TypeError,
    its message headed by `durable_where`, by default "`where`: "), and
    `signing_key` None or an ML-DSA-65 signing key (TypeError or ValueError
    naming `where`)."""
    if not isinstance(durable, bool):
        head = f"{where}: " if durable_where is None else durable_where
        raise TypeError(f"{head}durable must be True or False, not {type(durable).__name__}")
    if signing_key is not None:
        _signing.check_signing_key(where, signing_key)


def put_in_place(fd: int, source: str, target: str, old: os.stat_result | None, *, durable: bool,
                 replace: bool = True) -> None:
    """Renames the complete file `source` (open as `fd`) to `target`. It
    first takes the owner, group and mode of `old` (the file it replaces,
    if any); `durable` flushes it to stable storage before the rename (the
    data, whoever wrote it, is this file's) and its directory after. With
    `replace` False a file at `target` is never replaced: FileExistsError."""
    if old is not None:
        _keep_owner_and_mode(fd, old)
    if durable:
        os.fsync(fd)
    if replace:
        os.replace(source, target)
    else:
        _ext._rename_noreplace(source, target)
    if durable:
        _sync_directory(os.path.dirname(target))


class FileReplacement:
    """A new file for `path`, written at `temporary` and renamed over the
    target by commit(). Leaving the `with` block without commit() removes
    the temporary::

        with FileReplacement(path) as out:
            write_everything_to(out.temporary)
            out.commit()
    """

    def __init__(self, path):
        self.path = os.fspath(path)
        self.target = resolve_target(self.path)
        try:
            self._old = os.stat(self.target)
        except FileNotFoundError:
            self._old = None
        if self._old is not None and not stat.S_ISREG(self._old.st_mode):
            if stat.S_ISDIR(self._old.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), self.path)
            raise OSError(errno.EINVAL, "not a regular file; refusing to replace it", self.path)
        remove_stale_temporaries(self.target, keep_journaled=True)
        self.temporary, self._fd = self._create_temporary()
        self.journal = self.temporary + JOURNAL_SUFFIX
        self._committed = False

    def _create_temporary(self) -> tuple[str, int]:
        directory, name = os.path.split(self.target)
        mode = _NEW_FILE_MODE if self._old is None else _PRIVATE_MODE
        for _ in range(_CREATE_ATTEMPTS):
            temporary = os.path.join(directory, f".{name}.{secrets.token_hex(_RANDOM_BYTES)}{TEMPORARY_SUFFIX}")
            try:
                fd = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
            except FileExistsError:
                continue
            except OSError as e:
                raise type(e)(e.errno, e.strerror, self.path) from None
            try:
                # Another writer's clean-up may have found it before this
                # lock: then it is, or is about to be, removed.
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if _same_file(os.fstat(fd), temporary):
                    return temporary, fd
            except BlockingIOError:
                pass
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
        raise FileExistsError(errno.EEXIST, "no temporary file could be created beside it", self.path)

    @property
    def finished(self) -> bool:
        """True once committed, discarded or kept."""
        return self._fd < 0

    @property
    def fd(self) -> int:
        """The temporary's descriptor (read-write), to write it through."""
        return self._fd

    def commit(self, durable: bool = True) -> None:
        """Renames the complete temporary over the target; `durable`
        flushes the file before and the directory after the rename. A
        temporary whose name no longer names the file written is not renamed
        (OSError)."""
        if not _same_file(os.fstat(self._fd), self.temporary):
            raise OSError(errno.ESTALE, "the temporary file was replaced by another; refusing to rename it into place",
                          self.temporary)
        put_in_place(self._fd, self.temporary, self.target, self._old, durable=durable)
        self._committed = True
        self._close()
        # The file is complete and in place: its journal, and what killed
        # writers of the same target left, are not needed any more.
        _unlink_quietly(self.journal)
        remove_stale_temporaries(self.target)

    def discard(self) -> None:
        """Removes the temporary (nothing once committed)."""
        if self._committed or self._fd < 0:
            return
        try:
            if _same_file(os.fstat(self._fd), self.temporary):
                os.unlink(self.temporary)
                _unlink_quietly(self.journal)
        except FileNotFoundError:
            pass
        finally:
            self._close()

    def keep(self) -> None:
        """Leaves the temporary and its journal as they are, for yalm.recover,
        and releases them: the target is not touched."""
        self._close()

    def _close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)  # releases the lock
            self._fd = -1

    def __enter__(self) -> FileReplacement:
        return self

    def __exit__(self, exc_type, exc, traceback) -> bool:
        self.discard()
        return False
