"""yalm.recover: completing a file whose writer died, from the row groups
that were whole and the crash-recovery journal written beside it."""

from __future__ import annotations

import dataclasses
import errno
import os

from . import _files
from . import yalm as _ext


@dataclasses.dataclass(frozen=True)
class RecoveryReport:
    """What recover() kept and dropped.

    path: the file recovered, as given. source: the partial file it was
    rebuilt from (the writer's temporary, or `path` itself for the compiled
    writer used directly). row_groups, rows: what the file now holds.
    dropped_bytes: bytes after the last whole row group (a row group in
    flight, a tail begun), cut off. dropped_row_groups: row groups the
    journal recorded whose bytes were not all in the file. torn_journal_bytes:
    a journal record cut short by the crash, ignored."""

    path: str
    source: str
    row_groups: int
    rows: int
    dropped_bytes: int
    dropped_row_groups: int
    torn_journal_bytes: int

    def __str__(self) -> str:
        dropped = [f"{self.dropped_bytes:,} bytes after the last whole row group"]
        if self.dropped_row_groups:
            dropped.append(f"{self.dropped_row_groups:,} row groups not whole in the file")
        if self.torn_journal_bytes:
            dropped.append(f"a torn journal record ({self.torn_journal_bytes:,} bytes)")
        return (f"recovered {self.path}: {self.row_groups:,} row groups, {self.rows:,} rows\n"
                f"from       {self.source}\n"
                f"dropped    {'; '.join(dropped)}")


def _candidates(target: str) -> tuple[list[tuple[str, int, int]], int]:
    """The partial files of `target` with a journal that no live writer
    holds, newest journal first, each as (path, its locked descriptor, its
    journal's locked descriptor); and how many were held."""
    directory, name = os.path.split(target)
    pattern = _files.temporary_name_pattern(name)
    files = [os.path.join(directory, e) for e in sorted(os.listdir(directory)) if pattern.fullmatch(e)]
    files.append(target)  # written in place by the compiled writer
    found, held = [], 0
    for path in files:
        journal = path + _files.JOURNAL_SUFFIX
        if not _files.has_journal(path) or not os.path.lexists(path):
            continue
        fd = _files.lock_if_unheld(path)
        journal_fd = _files.lock_if_unheld(journal) if fd is not None else None
        if journal_fd is None:
            held += 1
            if fd is not None:
                os.close(fd)
            continue
        found.append((path, fd, journal_fd))
    found.sort(key=lambda c: os.fstat(c[2]).st_mtime_ns, reverse=True)
    return found, held


def _file_exists(shown: str) -> FileExistsError:
    return FileExistsError(errno.EEXIST, "a file is already there; overwrite=True (yalm recover --force) "
                                         "replaces it with the recovered one", shown)


def _stat_or_none(path: str) -> os.stat_result | None:
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None


def recover(path, *, overwrite: bool = False, durable: bool = True,
            signing_key: bytes | None = None) -> RecoveryReport:
    """Rebuild the file a writer of `path` was writing when it died.

    Finds what the writer left (its temporary .NAME.RANDOM.yalm-partial
    beside `path` and the journal beside that, or, for the compiled writer
    used directly, `path` itself and PATH.yalm-journal), keeps the row groups
    the journal vouches for and whose bytes are all there, cuts the rest off,
    writes the file's tail, and puts the file at `path`; the journal is then
    removed. Needs no key: nothing is decrypted. Files held by a live writer
    are never touched. With several killed writers of `path`, the one whose
    journal was written last is recovered and the others are removed, as a
    completed write of `path` would remove them. The recovered file is
    unsigned, even if its writer was signing it, unless `signing_key` is
    given.

    Args:
        path: the path the writer was asked to write.
        overwrite: a recovered temporary replaces a file already at `path`
            only when True (False: FileExistsError, also for a file that
            appears there while recovering: it is never replaced, and the
            recovered temporary stays for a call with overwrite=True).
        durable: flush the file, and after the rename its directory, to
            stable storage (fsync) before returning.
        signing_key: an ML-DSA-65 signing key (load_signing_key()) to sign
            the recovered file with, as Writer(signing_key=...) does; None
            (the default) leaves it unsigned.

    Returns a RecoveryReport (str() of it describes it). Raises
    FileNotFoundError when there is nothing to recover, RuntimeError when
    the journal is damaged or does not belong to the file (both are then
    left as they were). The journal is read a record at a time, and Ctrl-C
    between records ends the call leaving both as they were.
    """
    if not isinstance(overwrite, bool) or not isinstance(durable, bool):
        raise TypeError("recover: overwrite and durable must be True or False")
    _files.check_output_options("recover()", durable, signing_key)
    shown = os.fspath(path)
    if isinstance(shown, bytes):
        shown = os.fsdecode(shown)
    target = _files.resolve_target(shown)
    # What cannot be recovered (a temporary killed before its journal began,
    # a journal whose file is gone) is removed first.
    _files.remove_stale_temporaries(target, keep_journaled=True)
    found, held = _candidates(target)
    try:
        if not found:
            reason = ("a live writer is still writing it" if held
                      else "no partial file with a crash-recovery journal beside it")
            raise FileNotFoundError(errno.ENOENT, f"nothing to recover: {reason}", shown)
        source, fd, journal_fd = found[0]
        in_place = source == target
        if not in_place and os.path.lexists(target) and not overwrite:
            raise _file_exists(shown)
        # Completed through descriptors of the very files locked above, so
        # that a name swapped meanwhile is never written through.
        writable = os.open(source, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            locked, opened = os.fstat(fd), os.fstat(writable)
            if (locked.st_dev, locked.st_ino) != (opened.st_dev, opened.st_ino):
                raise FileNotFoundError(errno.ENOENT, "nothing to recover: the partial file was replaced", shown)
            result = _ext._recover_file(source, source + _files.JOURNAL_SUFFIX, signing_key, fd=writable,
                                        journal_fd=journal_fd)
            if durable and in_place:
                os.fsync(writable)
        finally:
            os.close(writable)
        if in_place:
            if durable:
                _files._sync_directory(os.path.dirname(target))
        else:
            # Without overwrite, a file that appeared at `path` since the
            # check above (a writer that completed meanwhile) is never
            # replaced: the recovered file stays where it is, for --force.
            try:
                _files.put_in_place(fd, source, target, _stat_or_none(target) if overwrite else None,
                                    durable=durable, replace=overwrite)
            except FileExistsError:
                raise _file_exists(shown) from None
        os.unlink(source + _files.JOURNAL_SUFFIX)
    finally:
        for _, fd, journal_fd in found:
            os.close(fd)
            os.close(journal_fd)
    _files.remove_stale_temporaries(target)
    return RecoveryReport(path=shown, source=source, row_groups=result["row_groups"], rows=result["rows"],
                          dropped_bytes=result["file_bytes_before"] - result["data_end"],
                          dropped_row_groups=result["records_dropped"],
                          torn_journal_bytes=result["journal_bytes_ignored"])


RecoveryReport.__init__.__doc__ = "A report of what recover() kept and dropped (see the class)."
RecoveryReport.__module__ = "yalm"
recover.__module__ = "yalm"

__all__ = ["recover", "RecoveryReport"]
