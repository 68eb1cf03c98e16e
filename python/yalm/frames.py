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

from . import _dataset, _file_metadata, _verify, keys
from . import yalm as _ext
# Dask's reader takes these from here too.
from ._conversion import (_strings_as_arrow, empty_frame, frame_from_arrays, nullable_columns,  # noqa: F401
                          reader_to_arrow, reader_to_pandas, table_from_arrays)
from ._dataset import write_dataset  # noqa: F401
from ._errors import KeyRequiredError
from ._optional import _pandas, _progress_bar, _pyarrow
# write_table is part of this module; _Column is reached through it by tests.
from ._writing import _Column, write_table  # noqa: F401

# The files of a directory that the many-file readers take.
_DIRECTORY_PATTERN = "*.yalm"


def _items(paths_or_glob) -> list[str]:
    if isinstance(paths_or_glob, (str, os.PathLike)):
        items = [paths_or_glob]
    elif isinstance(paths_or_glob, Iterable) and not isinstance(paths_or_glob, bytes):
        items = list(paths_or_glob)
    else:
        raise TypeError("expected a path, a glob pattern or a list of paths")
    return [os.fspath(item) for item in items]


def _matches(item: str, storage_options) -> list[str]:
    matches = _dataset.glob_url(item, storage_options) if _dataset.is_url(item) else sorted(glob.glob(item))
    if not matches:
        raise FileNotFoundError(f"no file matches the pattern {item!r}")
    return matches


def expand_files(paths_or_glob, storage_options=None) -> list[_dataset.DatasetFile]:
    """A path, a directory, a glob pattern, or a list of these (local or
    URLs), as the files to read: a directory stands for the .yalm files
    under it at any depth (with the values of its key=value directories),
    a pattern for its matches, each sorted by name, and each must hold at
    least one file."""
    files = []
    for item in _items(paths_or_glob):
        if _dataset.is_directory(item, storage_options):
            found = _dataset.discover(item, storage_options)
            if not found:
                pattern = os.path.join(glob.escape(item), _DIRECTORY_PATTERN)
                raise FileNotFoundError(f"no .yalm file in the directory {item!r} (nothing matches {pattern!r})")
            files.extend(found)
        elif glob.has_magic(item):
            files.extend(_dataset.DatasetFile(m) for m in _matches(item, storage_options))
        else:
            files.append(_dataset.DatasetFile(item))
    if not files:
        raise ValueError("no files given")
    return files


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


def _read_files(paths_or_glob, secret_key, where, columns, progress, as_buffers, key_id=None, filters=None,
                verify_key=None, caller="read_pandas()", schema=None, partitioning=None):
    """(the plan, (row count, columns) of each file read)."""
    files = expand_files(paths_or_glob)
    key = keys.resolve_secret_key(secret_key)
    check = keys.key_id_check(secret_key, key_id) if key is not None else None
    verify = keys.resolve_verify_key(caller, verify_key)

    def verify_file(reader, at):
        _verify.verify_file(reader, at, verify)

    # Every schema, the key ID and the signature when a verify key is given
    # are checked before any rows are read.
    plan = _dataset.plan(files, where, filters, columns, schema=schema, partitioning=partitioning,
                         checks=_dataset.Checks(check, key is not None),
                         verify_file=None if verify is None else verify_file)
    parts = []
    bar = _progress_bar(progress, total=len(plan.files), unit="file", desc="reading")
    try:
        for part in plan.files:
            with _dataset.open_reader(part.location) as reader:
                # The signature is checked on the very reader the data
                # comes from: a file swapped since the first pass is caught.
                if verify is not None:
                    verify_file(reader, part.location)
                if key is not None:
                    reader.set_secret_key(key)
                with key_passed_as_argument():
                    parts.append(_dataset.read_part(reader, plan.names, plan.types, part, part.row_groups, as_buffers))
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return plan, parts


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
                filters=None, verify_key=None, schema=None, partitioning=None):
    """Read one or many .yalm files, or a dataset, into one pandas DataFrame.

    Args:
        paths_or_glob: a path, a directory, a glob pattern ("data/*.yalm")
            or a list of these; files are read in that order (a pattern's
            matches sorted by name). A directory stands for the .yalm files
            under it at any depth, sorted by path (names starting with "."
            or "_" skipped): a dataset as write_dataset writes it, whose
            key=value directories become columns after the files' own
            (typed int32 or int64 when every value is an integer, else
            date32 when every value is an ISO date, else string;
            __HIVE_DEFAULT_PARTITION__ is a missing value). A directory or
            pattern with no file in it is an error.
        secret_key: the ML-KEM-768 secret key as bytes, or the path of a key
            file or of its directory (see save_keypair); needed only when
            encrypted columns are returned. With a key, every file must be
            of one key pair: a file of another key ID is refused, named.
        where, columns, filters: as for Reader.to_pandas; they may name the
            partition columns. A file whose directories rule the filter out
            is never opened; one whose statistics rule it out is opened for
            its tail only.
        progress: show a progress bar over the files (needs tqdm).
        key_id: the 16-byte key ID of the secret key (keyword only). When
            it is given, or the secret key is given by its directory or as a
            secret.key file with the key_id file beside it, a file written
            for another key ID is refused before anything is read, naming
            both key IDs.
        verify_key: an ML-DSA-65 verify key as bytes, or the path of a
            verify key file or of its directory (keyword only). When given,
            every file opened must be signed by this key pair and unchanged
            since: the whole read is refused with a RuntimeError naming the
            first file that is not signed, signed by another key pair or
            altered, and no data is returned. Checking a signature reads the
            whole file. Files never opened (ruled out by their directories)
            are not checked.
        schema: None (the default): the files must share one schema, or,
            with `columns`, hold each column read or filtered on with one
            type. "union": the columns of every file, a column missing from
            a file read as missing values there. Either way a column of
            another type in one file is refused, naming the file.
        partitioning: a dict of partition column -> type ("int32",
            "int64", "date32" or "string") in place of the inferred type.
    """
    pd = _pandas()
    plan, parts = _read_files(paths_or_glob, secret_key, where, columns, progress, _strings_as_arrow(pd), key_id,
                              filters, verify_key, "read_pandas()", schema, partitioning)
    frames = [frame_from_arrays(plan.names, plan.types, rows, data, plan.nullable) for rows, data in parts]
    if not frames:
        return empty_frame(plan.names, plan.types, plan.nullable)
    return frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)


def read_arrow(paths_or_glob, secret_key=None, where=None, columns=None, progress=False, *, key_id=None,
               filters=None, verify_key=None, schema=None, partitioning=None):
    """Read one or many .yalm files, or a dataset, into one pyarrow Table;
    the arguments are those of read_pandas."""
    pa = _pyarrow()
    plan, parts = _read_files(paths_or_glob, secret_key, where, columns, progress, True, key_id, filters,
                              verify_key, "read_arrow()", schema, partitioning)
    tables = [table_from_arrays(plan.names, plan.types, rows, data, plan.nullable) for rows, data in parts]
    if not tables:
        return table_from_arrays(plan.names, plan.types, 0, [_dataset.constant_column(t, None, 0, True)
                                                             for t in plan.types], plan.nullable)
    return tables[0] if len(tables) == 1 else pa.concat_tables(tables)


__all__ = ["write_table", "write_dataset", "read_pandas", "read_arrow"]
