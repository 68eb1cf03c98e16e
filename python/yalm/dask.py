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

from . import _columns, _types, _verify, frames, keys
from ._optional import install_hint
from ._reader import Reader, check_key_id, key_id_mismatch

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


def _value_types(schema, names):
    types = _types.value_types(schema)
    return [types[n] for n in names]


def read_row_group(part, secret_key=None, where=None, columns=None, dask_strings=(), key_id=None, filters=None,
                   nullable=None, verify_key=None):
    """One partition: row group `part[1]` of the file `part[0]` as a pandas
    DataFrame, converted as Reader.to_pandas converts (the string columns
    named in `dask_strings` then in Dask's string dtype, the columns named in
    `nullable` in dtypes that hold missing values); with `verify_key`, only
    once the file's signature is checked. Runs on the workers."""
    path, position = part
    verify = _verify_key_bytes(verify_key)
    with Reader(path) as reader:
        if verify is not None:
            _verify.verify_file(reader, path, verify)
        if position is None:
            # A file none of whose row groups is read, here only to have its
            # signature checked (the client could not load the verify key).
            return _with_dask_strings(frames.empty_frame(columns, _value_types(reader.schema(), columns),
                                                         set(nullable or ())), dask_strings)
        key = _key_bytes(secret_key)
        if key is not None:
            check = keys.key_id_check(secret_key, key_id)
            if check is not None:
                check_key_id(reader, *check)
            reader.set_secret_key(key)
        with frames.key_passed_as_argument():
            frame = frames.reader_to_pandas(reader, where=where, columns=columns, row_groups=[position],
                                            filters=filters, nullable=None if nullable is None else set(nullable))
    return _with_dask_strings(frame, dask_strings)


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


def _plan(paths, where, filters, columns, check, signer_check, check_on_workers):
    """The partitions of the files, (path, row group position), with the
    first file's schema, the columns to read and those that may hold missing
    values. One open per file: its layout, its schema, its key ID and
    signature checked, and, when a filter is given, the row groups whose
    statistics leave rows to read. A file none of whose row groups is read
    still gets a partition (path, None) when its signature is to be checked
    on the workers (`check_on_workers`)."""
    parts, nullable = [], set()
    first_schema = checked = names = None
    for path in paths:
        with Reader(path) as reader:
            info, schema = reader.info(), reader.schema()
            if check is not None and info["key_id"] != check[0].hex():
                raise key_id_mismatch(path, info["key_id"], check[0], check[1])
            if signer_check is not None:
                _verify.verify_file(reader, path, signer_check)
            nullable |= frames.nullable_columns(schema)
            if first_schema is None:
                first_schema = schema
                checked = _columns.check_query(schema, where, filters)
                names = _columns.check_columns(schema, columns)
            elif _types.schema_signature(schema) != _types.schema_signature(first_schema):
                raise ValueError(f"{path} has another schema than {paths[0]}")
            candidates = None if checked is None else _columns.candidate_filter(schema, checked)
            positions = range(len(info["row_groups"])) if candidates is None else \
                reader._row_groups_passing(candidates)
            parts.extend((path, position) for position in positions)
            if check_on_workers and not positions:
                parts.append((path, None))  # checked on a worker, which has the verify key
    return parts, first_schema, names, nullable


def read_yalm(paths_or_glob, secret_key=None, where=None, columns=None, *, key_id=None, filters=None,
              verify_key=None):
    """A Dask DataFrame of one or many .yalm files of one schema.

    Args:
        paths_or_glob: a path, a directory (its .yalm files), a glob pattern
            ("data/*.yalm") or a list of these, as for yalm.read_pandas. The
            files must be readable at the same paths on every worker.
        secret_key: the secret key as bytes, a bytearray or a memoryview (it
            then travels to the workers in the task graph: use TLS), or the
            path of a key file (or its directory) that each worker loads
            itself; needed only when encrypted columns are read.
        where, filters: as for Reader.to_pandas.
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

    One partition per row group, divisions unknown; row groups whose
    statistics rule out `where` and `filters` are left out when the graph is built. The
    files' footers are read here, on the client. Columns come as
    Reader.to_pandas gives them (dates as datetime.date objects), strings in
    Dask's string dtype when Dask is configured to convert strings (its
    default).
    """
    key = _graph_key(secret_key)
    graph_verify_key = _graph_verify_key(verify_key)
    paths = frames.expand_paths(paths_or_glob)
    signer_check, check = _client_checks(secret_key, key_id, graph_verify_key)
    check_on_workers = graph_verify_key is not None and signer_check is None
    parts, schema, names, nullable = _plan(paths, where, filters, columns, check, signer_check, check_on_workers)
    types = _value_types(schema, names)
    dask_strings = [n for n, t in zip(names, types) if t == _types.STRING] if pyarrow_strings_enabled() else []
    meta = _with_dask_strings(frames.empty_frame(names, types, nullable), dask_strings)
    # The partitions come converted: Dask must not convert them again.
    with dask.config.set({"dataframe.convert-string": False}):
        if not parts:
            return dd.from_pandas(meta, npartitions=1)
        return dd.from_map(
            read_row_group,
            parts,
            meta=meta,
            label="read-yalm",
            enforce_metadata=False,
            secret_key=key,
            where=where,
            filters=filters,
            columns=names,
            dask_strings=dask_strings,
            key_id=key_id,
            nullable=sorted(nullable),
            verify_key=graph_verify_key,
        )


__all__ = ["read_yalm", "read_row_group", "SecretKey", "VerifyKey"]
