"""yalm.Writer: the compiled writer, writing to a temporary file beside the
target that is renamed over it once the file is complete (see _files), so
that an existing file is never damaged: until close() it stays as it was,
whatever happens to the writer or its process."""

from __future__ import annotations

import os
import threading

from . import _compression, _file_metadata, _files, _logical
from . import yalm as _ext

# The compiled class's text, without its paragraph on being used directly.
_INIT_DOC = _ext.Writer.__init__.__doc__.partition("\n\n")[2].partition("\nUsed directly (")[0].rstrip("\n") + """

The file is written under a temporary name in the same directory
(.NAME.RANDOM.yalm-partial) and renamed over `path` when it is complete: by
close(), at the end of a `with` block, or when the writer is deleted. Until
then a file already at `path` stays as it was, and if the writer fails or its
process dies, nothing is left at `path`. A `with` block left by an exception
neither completes nor signs the file: `path` stays as it was, and the row
groups written so far stay in the temporary for yalm.recover (the
exception's note says where), or the temporary goes if there were none.
Beside the temporary lies its crash-recovery journal (the temporary's name
and .yalm-journal), with a record after each row group: after a crash,
yalm.recover(path) (or `yalm recover PATH`) rebuilds the file from the row
groups that were whole. A killed writer's temporary and journal stay until
then, or until a later write of `path` completes. As with open(path, "w"), a
symbolic link is written through to the file it names; a replaced file keeps
its mode (and its owner and group where permitted).

Keyword-only:
    durable: True (the default) flushes the file, and after the rename its
             directory, to stable storage (fsync) before close() returns, so
             that a closed file survives a power cut, and flushes each row
             group and then its journal record while the next row group is
             written, so that a power cut loses at most the last two row
             groups; False skips the flushes (for scratch files). An error
             of a flush is raised by the next write_batch() or close().
    signing_key: an ML-DSA-65 signing key (load_signing_key()): close()
             signs the whole file with it, so that a reader given the
             matching verify key (Reader(verify_key=...)) can tell it was
             written by the key's holder and not changed since. None (the
             default): the file is not signed.
    compression: None (the default) or "zstd": each clear column's chunk of
             each row group is compressed on its own, so that a query still
             reads only the chunks it needs. The file is then version 2,
             which readers older than this option refuse; without it the
             file is version 1 as before. Encrypted columns are not
             compressed.
    compression_level: the zstd level, 1 to 19 (default 1); only with
             compression. A codec or level that is not one of these raises
             ValueError before any file is touched.
    metadata: a dict of JSON values (str keys) stored in the file's
             metadata block with the name and version of this library, and
             returned by Reader.metadata.user; anything JSON cannot hold
             raises TypeError before any file is touched. None (the
             default): no block, and the file is as it was before metadata
             existed.
"""

_EXIT_DOC = _ext.Writer.__exit__.__doc__.partition("\n")[0] + """

Close the writer when a `with` block ends without an exception. A block
left by an exception does not complete the file: the file at `path` stays as
it was and nothing is signed; the row groups written so far stay in the
temporary, with its journal, for yalm.recover (a note added to the
exception says where), or the temporary is removed if there were none.
"""

_SIGNATURE = ("__init__(self: yalm.Writer, path: str | os.PathLike, column_names: list[str], "
              "column_types: list[str], pqc_columns: collections.abc.Sequence[str], public_key: bytes, "
              "key_id: bytes, *, pqc_widths: collections.abc.Mapping[str, typing.SupportsIndex] | None = None, "
              "pqc_modes: collections.abc.Mapping[str, str] | None = None, "
              "nullable: collections.abc.Sequence[str] | None = None, durable: bool = True, "
              "signing_key: bytes | None = None, compression: str | None = None, compression_level: int | None = None, "
              "threads: int | None = None, metadata: dict | None = None) -> None")


def fspath_argument(args: tuple, kwargs: dict) -> tuple[tuple, dict, object]:
    """The call's arguments with an os.PathLike `path` (first positional or
    keyword) as its str or bytes, and that path (None when not given). Any
    other value is left for the compiled class to accept or refuse."""
    if args:
        path = args[0]
        if isinstance(path, os.PathLike):
            path = os.fspath(path)
            args = (path,) + args[1:]
        return args, kwargs, path
    path = kwargs.get("path")
    if isinstance(path, os.PathLike):
        kwargs = dict(kwargs, path=os.fspath(path))
        path = kwargs["path"]
    return args, kwargs, path


# The compiled Writer's positional parameters, in order.
_POSITIONAL = ("path", "column_names", "column_types", "pqc_columns", "public_key", "key_id")


def _logical_columns(args: tuple, kwargs: dict) -> tuple[tuple, dict, dict]:
    """The call's arguments with column_types as the stored types, and the
    Logical of each column of a logical type (Arrow names or pyarrow types
    in column_types, or an encrypted column of a type other than string)."""
    kwargs = dict(kwargs)
    extras = kwargs.pop("_column_extras", None)
    given = dict(zip(_POSITIONAL, args), **kwargs)
    names, types = given.get("column_names"), given.get("column_types")
    if not isinstance(names, (list, tuple)) or not isinstance(types, (list, tuple)) or len(names) != len(types):
        return args, kwargs, {}  # refused by the compiled class with its own message
    pqc = given.get("pqc_columns")
    encrypted = set(pqc) if isinstance(pqc, (list, tuple)) else set()
    stored, logical = _logical.plan(names, types, encrypted, extras)
    position = _POSITIONAL.index("column_types")
    if len(args) > position:
        return args[:position] + (stored,) + args[position + 1:], kwargs, logical
    return args, dict(kwargs, column_types=stored), logical


def _with_path(args: tuple, kwargs: dict, path: str) -> tuple[tuple, dict]:
    if args:
        return (path,) + args[1:], kwargs
    return args, dict(kwargs, path=path)


def leave_on_error(writer, replacement, error: BaseException, shown: str) -> None:
    """What an exception that ends a write does to its files: `writer` (the
    compiled one) is closed without finalising, so that nothing is signed,
    and the target stays as it was. The temporary and its journal are kept
    for yalm.recover, with a note on `error` saying so, when the journal
    vouches for a row group; else they are removed."""
    if replacement.finished:
        return
    try:
        _ext.Writer._discard(writer)
    finally:
        if _files.journal_has_records(replacement.journal):
            replacement.keep()
            if hasattr(error, "add_note"):
                error.add_note(_files.kept_for_recovery(shown, replacement.temporary))
        else:
            replacement.discard()


def _commit(writer) -> None:
    """Renames the finalised temporary of `writer` over its target, once; a
    rename that fails removes the temporary, leaving the target as it was."""
    with writer._commit_lock:
        if writer._replacement.finished:
            return
        try:
            writer._replacement.commit(durable=writer._durable)
        except BaseException:
            writer._replacement.discard()
            raise


class Writer(_ext.Writer):
    __doc__ = _ext.Writer.__doc__

    def __init__(self, *args, durable: bool = True, signing_key: bytes | None = None, compression: str | None = None,
                 compression_level: int | None = None, metadata: dict | None = None, _recorded=None, **kwargs):
        _files.check_output_options("Writer", durable, signing_key)
        coding = _compression.checked(compression, compression_level)
        args, kwargs, path = fspath_argument(args, kwargs)
        args, kwargs, logical = _logical_columns(args, kwargs)
        # What write_table recorded of its table and the logical types, with
        # the user's metadata.
        payload = _file_metadata.payload_for(metadata, _logical.with_entries(_recorded, logical))
        if isinstance(path, (bytes, bytearray)):
            path = os.fsdecode(bytes(path))
        if not isinstance(path, str) or "\0" in path:
            # Missing, of a wrong type or not a path: refused by the compiled
            # class with its own message.
            super().__init__(*args, **kwargs)
            raise AssertionError("unreachable: the compiled Writer accepted an invalid path")
        replacement = _files.FileReplacement(path)
        try:
            args, kwargs = _with_path(args, kwargs, replacement.temporary)
            super().__init__(*args, durable=durable, _fd=replacement.fd, _compression=coding,
                             _signing_key=signing_key, _metadata=payload, **kwargs)
            self._keep_journal()  # removed by the commit, after the rename
        except BaseException:
            replacement.discard()
            raise
        self._replacement = replacement
        self._logical = logical
        self._shown_path = path
        self._durable = durable
        self._pid = os.getpid()
        self._commit_lock = threading.Lock()

    def write_batch(self, columns, num_rows):
        logical = getattr(self, "_logical", None)
        if logical and isinstance(columns, dict):
            columns = {name: _logical.stored_values(name, logical[name], values) if name in logical else values
                       for name, values in columns.items()}
        super().write_batch(columns, num_rows)

    def _write_stored(self, columns, num_rows):
        """write_batch with every column's values already in its stored form."""
        super().write_batch(columns, num_rows)

    def close(self) -> None:
        super().close()  # finalises the temporary (refused in another process)
        _commit(self)

    def __exit__(self, exc_type, exc, traceback) -> bool:
        if exc_type is None:
            self.close()
            return False
        # In a forked child the parent's files are left alone.
        if getattr(self, "_replacement", None) is None or self._pid != os.getpid():
            return False
        try:
            leave_on_error(self, self._replacement, exc, self._shown_path)
        except Exception as e:  # noqa: BLE001 - added to the block's own error
            if hasattr(exc, "add_note"):
                exc.add_note(f"leaving the yalm.Writer failed as well: {e}")
        return False

    def __repr__(self) -> str:
        text = super().__repr__()
        replacement = getattr(self, "_replacement", None)
        if replacement is None:
            return text
        return text.replace(repr(replacement.temporary), repr(self._shown_path), 1)

    def __del__(self):
        # An unclosed writer is finalised and renamed into place as the
        # compiled destructor would finalise it; one that cannot be is
        # reported and its temporary removed. In a process other than the
        # one that opened it (a forked child), nothing is touched.
        replacement = getattr(self, "_replacement", None)
        if replacement is None or replacement.finished or self._pid != os.getpid():
            return
        try:
            self.close()
        except Exception as e:  # noqa: BLE001 - a destructor cannot raise
            try:
                self._discard(str(e), self._shown_path)
            finally:
                replacement.discard()

    def _path(self):
        shown = getattr(self, "_shown_path", None) if isinstance(self, Writer) else None
        return _ext.Writer.path.fget(self) if shown is None else shown  # the compiled one refuses the rest

    _path.__doc__ = _ext.Writer.path.fget.__doc__
    path = property(_path, doc=_ext.Writer.path.__doc__)
    del _path
    close.__doc__ = _ext.Writer.close.__doc__
    write_batch.__doc__ = _ext.Writer.write_batch.__doc__
    __repr__.__doc__ = _ext.Writer.__repr__.__doc__
    __exit__.__doc__ = _EXIT_DOC
    __init__.__doc__ = f"{_SIGNATURE}\n\n{_INIT_DOC}\n"


Writer.__module__ = "yalm"

__all__ = ["Writer"]
