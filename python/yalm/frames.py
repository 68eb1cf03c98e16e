"""Data frames: ``write_table`` from a pandas DataFrame or a pyarrow Table,
and ``read_pandas`` / ``read_arrow`` over many files (``Reader.to_pandas``
and ``Reader.to_arrow`` are in _conversion).

pandas and pyarrow are optional: each function imports what it needs when it
is called, and says which extra to install when it is missing.
"""

from __future__ import annotations

import contextlib
import glob
import os
from collections.abc import Iterable

from . import _file_metadata, _types, _verify, keys
from . import yalm as _ext
# Dask's reader takes these from here too.
from ._conversion import empty_frame, nullable_columns, reader_to_arrow, reader_to_pandas  # noqa: F401
from ._errors import KeyRequiredError
from ._optional import _pandas, _progress_bar, _pyarrow
from ._reader import Reader, check_key_id
# write_table is part of this module; _Column is reached through it by tests.
from ._writing import _Column, write_table  # noqa: F401

# The files of a directory that the many-file readers take.
_DIRECTORY_PATTERN = "*.yalm"


def expand_paths(paths_or_glob) -> list[str]:
    """A path, a directory, a glob pattern, or a list of these, as a list of
    paths; a directory stands for its .yalm files and a pattern for its
    matches, each sorted by name, and each must hold at least one file."""
    if isinstance(paths_or_glob, (str, os.PathLike)):
        items = [paths_or_glob]
    elif isinstance(paths_or_glob, Iterable) and not isinstance(paths_or_glob, bytes):
        items = list(paths_or_glob)
    else:
        raise TypeError("expected a path, a glob pattern or a list of paths")
    paths = []
    for item in items:
        item = os.fspath(item)
        if os.path.isdir(item):
            pattern = os.path.join(glob.escape(item), _DIRECTORY_PATTERN)
            matches = sorted(p for p in glob.glob(pattern) if os.path.isfile(p))
            if not matches:
                raise FileNotFoundError(f"no .yalm file in the directory {item!r} (nothing matches {pattern!r})")
            paths.extend(matches)
        elif glob.has_magic(item):
            matches = sorted(glob.glob(item))
            if not matches:
                raise FileNotFoundError(f"no file matches the pattern {item!r}")
            paths.extend(matches)
        else:
            paths.append(item)
    if not paths:
        raise ValueError("no files given")
    return paths


@contextlib.contextmanager
def key_passed_as_argument():
    """The reader's refusal of an encrypted column without the secret key,
    worded for the functions that take the key as secret_key= (read_pandas,
    read_arrow, Dask's read_yalm): a Reader's own says to call
    set_secret_key(), which their callers have no way to."""
    try:
        yield
    except KeyRequiredError as e:
        raise KeyRequiredError(_ext._NEEDS_SECRET_KEY_ARGUMENT, column=e.column, row=e.row, path=e.path) from None


def _read_files(paths_or_glob, secret_key, where, columns, progress, convert, key_id=None, filters=None,
                verify_key=None, caller="read_pandas()"):
    paths = expand_paths(paths_or_glob)
    key = keys.resolve_secret_key(secret_key)
    check = keys.key_id_check(secret_key, key_id) if key is not None else None
    verify = keys.resolve_verify_key(caller, verify_key)
    # Every schema, the key ID when known and the signature when a verify
    # key is given are checked before any file is read.
    first_schema = None
    nullable = set()
    for path in paths:
        with Reader(path) as reader:
            signature = _types.schema_signature(reader.schema())
            nullable |= nullable_columns(reader.schema())
            if check is not None:
                check_key_id(reader, *check)
            if verify is not None:
                _verify.verify_file(reader, path, verify)
        if first_schema is None:
            first_schema = signature
        elif signature != first_schema:
            raise ValueError(f"{path} has another schema than {paths[0]}")
    parts = []
    bar = _progress_bar(progress, total=len(paths), unit="file", desc="reading")
    try:
        for path in paths:
            with Reader(path) as reader:
                # The signature is checked on the very reader the data
                # comes from: a file swapped since the first pass is caught.
                if verify is not None:
                    _verify.verify_file(reader, path, verify)
                if key is not None:
                    reader.set_secret_key(key)
                # A column that may hold missing values in one file gets
                # the same dtype from every file.
                with key_passed_as_argument():
                    parts.append(convert(reader, where, columns, filters=filters, nullable=nullable))
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return parts


def _frame_with_attrs(reader, *args, **kwargs):
    """A file's frame as the many-file readers take it, with the attrs the
    file records (its index columns stay columns: the files' frames are
    put one after the other)."""
    frame = reader_to_pandas(reader, *args, **kwargs)
    attrs = _file_metadata.of_reader(reader).pandas.get("attrs")
    if attrs:
        frame.attrs = attrs
    return frame


def read_pandas(paths_or_glob, secret_key=None, where=None, columns=None, progress=False, *, key_id=None,
                filters=None, verify_key=None):
    """Read one or many .yalm files of one schema into one pandas DataFrame.

    Args:
        paths_or_glob: a path, a directory (its .yalm files), a glob pattern
            ("data/*.yalm") or a list of these; files are read in that order
            (the files of a directory and a pattern's matches sorted by name).
            A directory or pattern with no file in it is an error.
        secret_key: the ML-KEM-768 secret key as bytes, or the path of a key
            file or of its directory (see save_keypair); needed only when
            encrypted columns are returned.
        where, columns, filters: as for Reader.to_pandas.
        progress: show a progress bar over the files (needs tqdm).
        key_id: the 16-byte key ID of the secret key (keyword only). When
            it is given, or the secret key is given by its directory or as a
            secret.key file with the key_id file beside it, a file written
            for another key ID is refused before anything is read, naming
            both key IDs.
        verify_key: an ML-DSA-65 verify key as bytes, or the path of a
            verify key file or of its directory (keyword only). When given,
            every file must be signed by this key pair and unchanged since:
            the whole read is refused with a RuntimeError naming the first
            file that is not signed, signed by another key pair or altered,
            and no data is returned. Checking a signature reads the whole
            file.

    Each file's frame carries the DataFrame attrs the file records (the
    frame of several files those that pandas' concat keeps); a stored
    index stays in its columns.
    """
    pd = _pandas()
    frames = _read_files(paths_or_glob, secret_key, where, columns, progress, _frame_with_attrs, key_id, filters,
                         verify_key, "read_pandas()")
    return frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)


def read_arrow(paths_or_glob, secret_key=None, where=None, columns=None, progress=False, *, key_id=None,
               filters=None, verify_key=None):
    """Read one or many .yalm files of one schema into one pyarrow Table;
    the arguments are those of read_pandas."""
    pa = _pyarrow()
    tables = _read_files(paths_or_glob, secret_key, where, columns, progress, reader_to_arrow, key_id, filters,
                         verify_key, "read_arrow()")
    return tables[0] if len(tables) == 1 else pa.concat_tables(tables)


__all__ = ["write_table", "read_pandas", "read_arrow"]
