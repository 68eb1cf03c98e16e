"""Dask DataFrames over many .yalm files: one partition per row group.

The secret key reaches the workers inside the task graph whenever it is
given as bytes, so the scheduler and every worker hold it and it crosses the
cluster's connections; those connections must then be encrypted (TLS). Given
as the path of a key file instead, only the path travels and each worker
loads the key from its own file system. See the user guide in README.md.
"""

from __future__ import annotations

import os
import uuid

from . import _columns, _dataset, _types, _verify, frames, keys
from ._optional import install_hint
from ._reader import check_key_id

try:
    import dask
    import dask.dataframe as dd
    import pandas as pd
    from dask.dataframe.utils import pyarrow_strings_enabled
except ImportError:  # pragma: no cover - exercised only without dask
    raise ImportError(f"yalm.dask needs dask: {install_hint('dask')}") from None


class _GraphKey:
    """A key as it travels in a task graph: the bytes themselves are never
    shown by repr() (task reprs reach logs and dashboards), and the token
    Dask derives from it is random rather than a hash of the key, so the
    graph holds it once whatever the number of partitions."""

    __slots__ = ("value", "_token")
    _label = "key"

    def __init__(self, value: bytes):
        """Wrap the key bytes `value`."""
        self.value = value
        self._token = uuid.uuid4().hex

    def __repr__(self) -> str:
        return f"<yalm {self._label}>"

    def __dask_tokenize__(self):
        return ("yalm-" + self._label.replace(" ", "-"), self._token)

    def __reduce__(self):
        return (_rebuild_graph_key, (type(self), self.value, self._token))


def _rebuild_graph_key(kind: type, value: bytes, token: str) -> _GraphKey:
    key = kind(value)
    key._token = token
    return key


class SecretKey(_GraphKey):
    """The secret key as it travels in a task graph (never shown)."""

    __slots__ = ()
    _label = "secret key"


class VerifyKey(_GraphKey):
    """The verify key as it travels in a task graph: it is public, but its
    bytes stay out of reprs and task names all the same."""

    __slots__ = ()
    _label = "verify key"


def _graph_verify_key(verify_key):
    """The verify key as it goes into the task graph: bytes checked and
    wrapped, the path of a verify key file as it is, for the workers to
    load."""
    if verify_key is None or isinstance(verify_key, (VerifyKey, str, os.PathLike)):
        return verify_key
    return VerifyKey(keys.resolve_verify_key("read_yalm()", verify_key))


def _verify_key_bytes(verify_key):
    if isinstance(verify_key, VerifyKey):
        return verify_key.value
    return keys.resolve_verify_key("read_yalm()", verify_key)


def _key_bytes(secret_key):
    if isinstance(secret_key, SecretKey):
        return secret_key.value
    return keys.resolve_secret_key(secret_key)


def _graph_key(secret_key):
    """The secret key as it goes into the task graph: key bytes in any form
    (bytes, bytearray, memoryview, any other buffer) as bytes inside the one
    wrapper, so that none of them shows in task arguments, reprs or names;
    the path of a key file as it is, for the workers to load (it may be the
    only copy there)."""
    if secret_key is None or isinstance(secret_key, (SecretKey, str, os.PathLike)):
        return secret_key
    try:
        with memoryview(secret_key) as view:
            return SecretKey(view.tobytes())
    except TypeError:
        raise TypeError(
            f"secret_key must be bytes or the path of a key file, not {type(secret_key).__name__}"
        ) from None


def _with_dask_strings(frame, string_columns):
    """`frame` with those of `string_columns` it has in Dask's own string
    dtype, as Dask's readers give strings when its configuration asks for it
    ("dataframe.convert-string"). Every other column keeps what to_pandas
    gives it: Dask's own conversion would also turn the date32 columns
    (datetime.date objects) into text."""
    dtypes = {name: pd.StringDtype("pyarrow") for name in string_columns if name in frame.columns}
    return frame.astype(dtypes) if dtypes else frame


def read_row_group(part, secret_key=None, columns=(), types=None, dask_strings=(), key_id=None, nullable=(),
                   verify_key=None, index=None):
    """One partition: row group `part[1]` of the file planned as `part[0]`
    (a _dataset.FilePart) as a pandas DataFrame of `columns` (Dask narrows
    them to those the computation uses; `types`: the value type of each
    column by name), converted as Reader.to_pandas converts (the string
    columns named in `dask_strings` then in Dask's string dtype, the
    columns named in `nullable` in dtypes that hold missing values, the
    column `index` as the index); with `verify_key`, only once the file's
    signature is checked. Runs on the workers."""
    file_part, position = part
    names = list(columns) + ([index] if index is not None and index not in columns else [])
    types = [types[n] for n in names]
    verify = _verify_key_bytes(verify_key)
    with _dataset.open_reader(file_part.location) as reader:
        if verify is not None:
            _verify.verify_file(reader, file_part.location, verify)
        if position is None:
            # A file none of whose row groups is read, here only to have its
            # signature checked (the client could not load the verify key).
            return _partition_frame(frames.empty_frame(names, types, set(nullable)), dask_strings, index)
        key = _key_bytes(secret_key)
        if key is not None:
            check = keys.key_id_check(secret_key, key_id)
            if check is not None:
                check_key_id(reader, *check)
            reader.set_secret_key(key)
        with frames.key_passed_as_argument():
            rows, data = _dataset.read_part(reader, names, types, file_part, [position],
                                            frames._strings_as_arrow(pd))
    return _partition_frame(frames.frame_from_arrays(names, types, rows, data, set(nullable)), dask_strings, index)


def _partition_frame(frame, dask_strings, index):
    frame = _with_dask_strings(frame, dask_strings)
    return frame if index is None else frame.set_index(index)


def _client_checks(secret_key, key_id, graph_verify_key):
    """(verify key, (key ID, its source)) for the checks the client makes
    when the graph is built; either is None when unknown or when its file is
    not here (it may be on the workers only)."""
    try:
        signer_check = _verify_key_bytes(graph_verify_key)
    except OSError:
        signer_check = None
    check = None
    if secret_key is not None:
        try:
            check = keys.key_id_check(secret_key, key_id)
        except OSError:
            check = None
    return signer_check, check


def _divisions(parts, index, index_type):
    """The parts sorted by the index column's values with their divisions,
    when the statistics of every part bound them apart (numbers only);
    else the parts as they are and None."""
    if index is None or index_type not in _types.NUMBERS:
        return parts, None
    bounds = []
    for file_part, position in parts:
        if index in file_part.constants:
            value = file_part.constants[index]
            bound = None if value is None else (value, value)
        else:
            bound = None if file_part.bounds is None else file_part.bounds[file_part.row_groups.index(position)]
        if bound is None:
            return parts, None
        bounds.append(bound)
    order = sorted(range(len(parts)), key=lambda i: bounds[i])
    ordered = [bounds[i] for i in order]
    if not ordered or any(a[1] >= b[0] for a, b in zip(ordered, ordered[1:])):
        return parts, None
    return [parts[i] for i in order], [low for low, _ in ordered] + [ordered[-1][1]]


def _parts(plan, check_on_workers):
    """(file part, row group position) of each partition; a file none of
    whose row groups is read gets (file part, None) when its signature is
    to be checked on the workers."""
    parts = []
    for file_part in plan.files:
        parts.extend((file_part, position) for position in file_part.row_groups)
        if check_on_workers and not file_part.row_groups:
            parts.append((file_part, None))  # checked on a worker, which has the verify key
    return parts


def read_yalm(paths_or_glob, secret_key=None, where=None, columns=None, *, key_id=None, filters=None,
              verify_key=None, schema=None, partitioning=None, index=None):
    """A Dask DataFrame of one or many .yalm files, or of a dataset.

    Args:
        paths_or_glob: a path, a directory (a dataset: the .yalm files under
            it, its key=value directories as columns), a glob pattern
            ("data/*.yalm") or a list of these, as for yalm.read_pandas. The
            files must be readable at the same paths on every worker.
        secret_key: the secret key as bytes, a bytearray or a memoryview (it
            then travels to the workers in the task graph: use TLS), or the
            path of a key file (or its directory) that each worker loads
            itself; needed only when encrypted columns are read.
        where, filters: as for Reader.to_pandas; they may name partition
            columns. Files whose directories rule them out are never
            opened, row groups (and files) whose statistics rule them out
            are not read.
        columns: the columns to read (default: all, in file order). Columns
            the computation does not use are not read, and encrypted ones not
            decrypted.
        key_id: the 16-byte key ID of the secret key (keyword only). When
            it is given, or the secret key is given by its directory or as a
            secret.key file with the key_id file beside it, a file written
            for another key ID is refused, naming both key IDs: here when
            the graph is built, as far as the client sees the key_id file,
            and on the workers.
        verify_key: an ML-DSA-65 verify key as bytes (it then travels in
            the task graph, once), or the path of a verify key file (or its
            directory) that each worker loads itself (keyword only). When
            given, every file must be signed by this key pair: each file's
            signature is checked when the graph is built (over its digest
            table and tail: a few bytes per block), whether or not any of
            its row groups is read, and again by each partition on the
            worker that opens it, which then checks every block it reads
            against the signed digests. The RuntimeError names the file.

        schema, partitioning: as for yalm.read_pandas (keyword only).
        index: a column to set as the index (keyword only; read even when
            `columns` leaves it out). The divisions are known when the
            statistics of the row groups (or the partition values) bound
            the index's values apart: the partitions then come sorted by
            it. Else they are unknown and each partition is indexed as it
            is.

    One partition per row group; row groups whose
    statistics rule out `where` and `filters` are left out when the graph is built. The
    files' footers are read here, on the client. Columns come as
    Reader.to_pandas gives them (dates as datetime.date objects), strings in
    Dask's string dtype when Dask is configured to convert strings (its
    default).
    """
    key = _graph_key(secret_key)
    graph_verify_key = _graph_verify_key(verify_key)
    files = frames.expand_files(paths_or_glob)
    signer_check, check = _client_checks(secret_key, key_id, graph_verify_key)
    check_on_workers = graph_verify_key is not None and signer_check is None
    if index is not None and columns is not None and index not in columns:
        columns = [*columns, index]

    def verify_file(reader, at):
        _verify.verify_file(reader, at, signer_check)

    plan = _dataset.plan(files, where, filters, columns, schema=schema, partitioning=partitioning,
                         checks=_dataset.Checks(check, secret_key is not None), index=index,
                         keep_pruned=check_on_workers, verify_file=None if signer_check is None else verify_file)
    if index is not None and index not in plan.names:
        raise _columns.UnknownColumnError(f"index names no column of the files: {index!r}", index)
    names, types = plan.names, plan.types
    parts, divisions = _divisions(_parts(plan, check_on_workers), index,
                                  None if index is None else types[names.index(index)])
    dask_strings = [n for n, t in zip(names, types) if t == _types.STRING] if pyarrow_strings_enabled() else []
    meta = _partition_frame(frames.empty_frame(names, types, plan.nullable), dask_strings, index)
    # The partitions come converted: Dask must not convert them again.
    with dask.config.set({"dataframe.convert-string": False}):
        if not parts:
            return dd.from_pandas(meta, npartitions=1)
        return dd.from_map(
            read_row_group,
            parts,
            meta=meta,
            divisions=divisions,
            label="read-yalm",
            enforce_metadata=False,
            secret_key=key,
            columns=[n for n in names if n != index],
            types=dict(zip(names, types)),
            dask_strings=dask_strings,
            key_id=key_id,
            nullable=sorted(plan.nullable),
            verify_key=graph_verify_key,
            index=index,
        )


def write_partition(frame, partition: int, base, pqc_columns, token: str, partition_on, storage_options,
                    write_options) -> list[str]:
    """Writes one partition of a Dask DataFrame into the dataset at `base`
    (one file per partition value, none for an empty partition); the
    paths in the dataset's file system of the files written. Runs on the
    workers."""
    if len(frame) == 0:
        return []
    if frame.index.name is not None:
        frame = frame.reset_index()  # a named index is kept as a column
    fs, root = _dataset.filesystem(base, storage_options)
    template = f"part-{token}-{partition}-{{i}}{_dataset.FILE_SUFFIX}"
    return _dataset.write_files(fs, root, frame, pqc_columns, partition_on, None, template, storage_options,
                                write_options)


def to_yalm(ddf, base, pqc_columns=(), *, public_key: bytes, key_id: bytes, partition_on=(),
            existing_data_behavior: str = "error", storage_options: dict | None = None, **write_options) -> list[str]:
    """Write a Dask DataFrame as a dataset of .yalm files under `base` (a
    directory or URL prefix every worker reaches): each partition is
    converted and encrypted on the worker that holds it, into one file per
    value of the `partition_on` columns (hive-style directories, as
    yalm.write_dataset writes them) named part-<id of this write>-<partition
    number>-<i>.yalm; an empty partition writes nothing. A named index is
    written as a column.

    Args:
        pqc_columns, public_key, key_id: as for yalm.write_table (the
            public key travels in the task graph; no secret does).
        partition_on: the partition columns, as write_dataset's
            partition_cols.
        existing_data_behavior: "error", "append" or "delete_matching", as
            for write_dataset (checked, and old files removed, here on the
            client).
        storage_options: passed to fsspec for a URL.
        write_options: the other options of write_table.

    Returns the paths (URLs for a URL base) of the files written. The
    computation runs when called.
    """
    if isinstance(pqc_columns, (str, bytes)):
        raise TypeError("pqc_columns must be a list of column names, not a single string")
    if isinstance(partition_on, (str, bytes)):
        raise TypeError("partition_on must be a list of column names, not a single string")
    fs, root = _dataset.prepare_base(base, storage_options, existing_data_behavior)
    token = uuid.uuid4().hex
    options = {"public_key": public_key, "key_id": key_id, **write_options}
    writes = [dask.delayed(write_partition, pure=False)(part, i, base, list(pqc_columns), token,
                                                        list(partition_on), storage_options, options)
              for i, part in enumerate(ddf.to_delayed())]
    written = [path for paths in dask.compute(*writes) for path in paths]
    if existing_data_behavior == "delete_matching":
        _dataset.delete_others(fs, written)
    return sorted(_dataset.location(fs, p) for p in written)


__all__ = ["read_yalm", "read_row_group", "to_yalm", "write_partition", "SecretKey", "VerifyKey"]
