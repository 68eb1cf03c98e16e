"""Datasets: many .yalm files under one base directory or URL prefix, in
hive-style partition directories (``year=2024/month=7/part-....yalm``).

Writing groups the rows of a table by the values of its partition columns
and writes each group under the directory its values name (the partition
columns themselves are not stored in the files). Reading discovers the
files, turns the ``key=value`` directories into typed columns, and plans
the read: files whose directories rule out the filters are never opened,
files whose statistics rule them out are opened for their tail only, and
the files read may differ in schema (their common columns, or the union
with missing columns as nulls).

Directories are listed and created through fsspec, so that a URL reaches
any storage it knows; a local path goes through its local file system.
"""

from __future__ import annotations

import array
import collections
import datetime
import numbers
import os
import re
import uuid
from typing import NamedTuple
from urllib.parse import quote, unquote

from . import _columns, _types
from ._errors import SecretKeyMismatchError
from ._optional import install_hint

# The directory name of a partition whose value is missing, as hive writes it.
NULL_PARTITION = "__HIVE_DEFAULT_PARTITION__"
FILE_SUFFIX = ".yalm"
# The default name of the files one write makes: unique per write, counted
# within it, so that adding to a dataset never replaces a file.
_BASENAME_TEMPLATE = "part-{token}-{{i}}.yalm"
EXISTING_DATA_BEHAVIORS = ("error", "append", "delete_matching")
# How the readers unify files of different schemas.
SCHEMA_MODES = (None, "union")
# The partition column types, as inference tries them.
PARTITION_TYPES = ("int32", "int64", "date32", "string")

_INTEGER = re.compile(r"[+-]?[0-9]+")
_ISO_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")

# What the readers of this process opened, by location: every file whose
# tail was read (to plan), and every file whose rows were read. Pruning is
# observable here (tests; Dask workers are asked with Client.run).
files_opened: collections.Counter = collections.Counter()
files_read: collections.Counter = collections.Counter()


def reset_counts() -> None:
    """Forget what this process has opened."""
    files_opened.clear()
    files_read.clear()


def _fsspec():
    try:
        import fsspec
    except ImportError:
        raise ImportError(f"datasets need fsspec: {install_hint('dataset')}") from None
    return fsspec


def filesystem(base, storage_options=None):
    """(fsspec file system, path in it) of a local path or a URL."""
    url = os.fspath(base)
    return _fsspec().core.url_to_fs(url, **(storage_options or {}))


def _is_local(fs) -> bool:
    return "file" in ((fs.protocol,) if isinstance(fs.protocol, str) else fs.protocol)


def location(fs, path: str) -> str:
    """What Reader and write_table take for `path` of `fs`: the path itself
    on the local file system, else the URL."""
    return path if _is_local(fs) else fs.unstrip_protocol(path)


def open_reader(where: str, storage_options=None, **kwargs):
    """A Reader of the file at `where`, counted in files_opened."""
    from ._reader import Reader

    if storage_options:
        kwargs["storage_options"] = storage_options
    reader = Reader(where, **kwargs)
    files_opened[where] += 1
    return reader


# ---------------------------------------------------------------------------
# Partition directory names
# ---------------------------------------------------------------------------


def escape(text: str) -> str:
    """`text` as one part of a directory name: every byte but ASCII letters,
    digits and "-._~" percent-encoded (UTF-8), so that no value reaches
    outside its directory ("/", "..", NUL) or changes the name's meaning
    ("="); a value spelled as the null partition is told from it."""
    escaped = quote(text, safe="")
    return "%5F" + escaped[1:] if escaped == NULL_PARTITION else escaped


def unescape(text: str, directory: str) -> str:
    try:
        return unquote(text, errors="strict")
    except UnicodeDecodeError:
        raise ValueError(f"the partition directory {directory!r} is not percent-encoded UTF-8") from None


def _is_missing(value) -> bool:
    return value is None or (isinstance(value, float) and value != value) or \
        type(value).__name__ in ("NAType", "NaTType")


def partition_text(name: str, value) -> str:
    """The directory name part of one partition value: an int, a str or a
    date (a datetime at midnight counts as its date); missing values name
    the null partition."""
    if _is_missing(value):
        return NULL_PARTITION
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return str(int(value))
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None and value.time() == datetime.time():
            return value.date().isoformat()
        raise ValueError(f"partition column {name!r} holds a time of day ({value}); partition on dates")
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, str):
        return escape(value)
    raise TypeError(f"partition column {name!r} holds a value of type {type(value).__name__}; "
                    "partition columns must hold ints, strs or dates")


# ---------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------


def _column_values(data, name: str) -> list:
    if hasattr(data, "iloc"):
        return data[name].tolist()
    return data.column(name).to_pylist()


def _rows(data, indices: list[int], keep: list[str]):
    if hasattr(data, "iloc"):
        # A dataset has no index of its rows: each file's rows get the
        # default one, which is not stored.
        return data.iloc[indices][keep].reset_index(drop=True)
    return data.take(indices).select(keep)


def _column_names(data) -> list[str]:
    if hasattr(data, "iloc"):
        return list(data.columns)
    if hasattr(data, "column_names"):
        return list(data.column_names)
    raise TypeError(f"data must be a pandas DataFrame or a pyarrow Table, not {type(data).__name__}")


def _check_partition_cols(names: list[str], partition_cols, pqc_columns) -> list[str]:
    if isinstance(partition_cols, (str, bytes)):
        raise TypeError("partition_cols must be a list of column names, not a single string")
    partition_cols = list(partition_cols or ())
    for name in partition_cols:
        if name not in names:
            raise KeyError(f"partition_cols names {name!r}, which is not a column")
        if name in pqc_columns:
            raise ValueError(f"{name!r} is an encrypted column: its values would name directories in the clear")
    if len(set(partition_cols)) != len(partition_cols):
        raise ValueError("partition_cols names a column twice")
    if len(partition_cols) == len(names) and names:
        raise ValueError("every column is a partition column: the files would hold none")
    return partition_cols


def _groups(data, partition_cols: list[str]) -> dict[tuple, list[int]]:
    """The row positions of each partition, by the directory names of its
    values, in order of first appearance."""
    if not partition_cols:
        return {(): list(range(len(data)))}  # one group, even of no rows: the file keeps the schema
    texts = [[partition_text(name, v) for v in _column_values(data, name)] for name in partition_cols]
    groups: dict[tuple, list[int]] = {}
    for row, key in enumerate(zip(*texts)):
        groups.setdefault(key, []).append(row)
    return groups


def _check_behavior(existing_data_behavior: str) -> None:
    if existing_data_behavior not in EXISTING_DATA_BEHAVIORS:
        raise ValueError(f"existing_data_behavior must be one of {', '.join(map(repr, EXISTING_DATA_BEHAVIORS))}, "
                         f"not {existing_data_behavior!r}")


def prepare_base(base, storage_options, existing_data_behavior: str):
    """(fs, root) of a dataset about to be written; with "error", a base
    that already holds .yalm files is refused before anything is written."""
    _check_behavior(existing_data_behavior)
    fs, root = filesystem(base, storage_options)
    if existing_data_behavior == "error" and fs.isdir(root):
        held = [p for p in fs.find(root) if _is_data_file(root, p)]
        if held:
            raise FileExistsError(
                f"{os.fspath(base)!r} already holds {len(held)} .yalm file(s); pass existing_data_behavior='append' "
                "to add files beside them or 'delete_matching' to replace the partitions written")
    return fs, root


def delete_others(fs, written: list[str]) -> None:
    """Removes the .yalm files beside those `written` (paths of `fs`) that
    are not among them: the partitions written are replaced, and only once
    their new files are complete."""
    kept = set(written)
    for directory in sorted({p.rsplit("/", 1)[0] for p in written}):
        for path in fs.ls(directory, detail=False):
            name = path.rsplit("/", 1)[-1]
            if path not in kept and name.endswith(FILE_SUFFIX) and not name.startswith(".") \
                    and fs.isfile(path):
                fs.rm(path)


def _chunks(rows: list[int], max_rows_per_file) -> list[list[int]]:
    if max_rows_per_file is None:
        return [rows]
    return [rows[i:i + max_rows_per_file] for i in range(0, len(rows), max_rows_per_file)]


def write_files(fs, root: str, data, pqc_columns, partition_cols, max_rows_per_file, basename_template: str,
                storage_options, write_options) -> list[str]:
    """Writes the files of `data` under `root` (no check of what is there);
    their paths in `fs`."""
    from ._writing import write_table

    names = _column_names(data)
    partition_cols = _check_partition_cols(names, partition_cols, pqc_columns)
    keep = [n for n in names if n not in partition_cols]
    if storage_options:
        write_options = {**write_options, "storage_options": storage_options}
    written, counter = [], 0
    for key, rows in _groups(data, partition_cols).items():
        directory = "/".join([root.rstrip("/")] + [f"{escape(c)}={t}" for c, t in zip(partition_cols, key)])
        fs.makedirs(directory, exist_ok=True)
        for chunk in _chunks(rows, max_rows_per_file):
            path = f"{directory}/{basename_template.format(i=counter)}"
            counter += 1
            write_table(location(fs, path), _rows(data, chunk, keep), pqc_columns, **write_options)
            written.append(path)
    return written


def check_write_options(max_rows_per_file, basename_template) -> str:
    """The basename template to use, the options checked."""
    if max_rows_per_file is not None and (isinstance(max_rows_per_file, bool) or
                                          not isinstance(max_rows_per_file, int) or max_rows_per_file < 1):
        raise ValueError(f"max_rows_per_file must be a positive int or None, not {max_rows_per_file!r}")
    if basename_template is None:
        return _BASENAME_TEMPLATE.format(token=uuid.uuid4().hex)
    if "{i}" not in basename_template or "/" in basename_template or not basename_template.endswith(FILE_SUFFIX):
        raise ValueError("basename_template must hold '{i}', end in '.yalm' and name no directory")
    return basename_template


def write_dataset(base, data, pqc_columns=(), *, public_key: bytes, key_id: bytes, partition_cols=(),
                  max_rows_per_file: int | None = None, existing_data_behavior: str = "error",
                  basename_template: str | None = None, storage_options: dict | None = None,
                  **write_options) -> list[str]:
    """Write a pandas DataFrame or a pyarrow Table as a dataset: .yalm files
    under `base` (a directory or a URL prefix), in one hive-style directory
    per partition (``year=2024/month=7/part-<id>-0.yalm``).

    Args:
        base: the dataset's directory or URL prefix (created if needed).
        data, pqc_columns, public_key, key_id: as for write_table.
        partition_cols: the columns whose values name the directories, in
            order (int, str or date columns; not encrypted ones). They are
            not stored in the files: the readers take them from the
            directory names, typed (int, then date, else string). Values
            are percent-encoded (every byte but ASCII letters, digits and
            "-._~"), a missing value names __HIVE_DEFAULT_PARTITION__.
        max_rows_per_file: at most this many rows in one file (None: one
            file per partition).
        existing_data_behavior: "error" (the default) refuses a base that
            already holds .yalm files; "append" adds files beside them
            (new names, none replaced); "delete_matching" replaces the
            partitions written: their other files are removed once the new
            ones are complete.
        basename_template: the file names, with "{i}" counting the files of
            this write (default "part-<random id>-{i}.yalm": unique, so that
            appends never clash).
        storage_options: passed to fsspec for a URL (and to the writer).
        write_options: the other options of write_table (row_group_size,
            pqc_width, compression, durable, signing_key, ...).

    Returns the paths (URLs for a URL base) of the files written.
    """
    if isinstance(pqc_columns, (str, bytes)):
        raise TypeError("pqc_columns must be a list of column names, not a single string")
    pqc_columns = list(pqc_columns)
    template = check_write_options(max_rows_per_file, basename_template)
    _column_names(data)
    fs, root = prepare_base(base, storage_options, existing_data_behavior)
    written = write_files(fs, root, data, pqc_columns, partition_cols, max_rows_per_file, template, storage_options,
                          {"public_key": public_key, "key_id": key_id, **write_options})
    if existing_data_behavior == "delete_matching":
        delete_others(fs, written)
    return [location(fs, p) for p in written]


# ---------------------------------------------------------------------------
# Discovery
# ---------------------------------------------------------------------------


class DatasetFile(NamedTuple):
    """One file to read: where it is, and the (key, text) pairs of its
    partition directories (text None for the null partition)."""

    location: str
    partitions: tuple = ()


def _is_hidden(segment: str) -> bool:
    # Temporaries of writers (".name.xxx.yalm-partial") and files such as
    # "_SUCCESS" are no data; a partition directory may start with "_".
    return segment.startswith(".") or (segment.startswith("_") and "=" not in segment)


def _is_data_file(root: str, path: str) -> bool:
    relative = path[len(root.rstrip("/")):].strip("/")
    segments = relative.split("/")
    return segments[-1].endswith(FILE_SUFFIX) and not any(_is_hidden(s) for s in segments)


def _partitions_of(root: str, path: str) -> tuple:
    pairs = []
    for segment in path[len(root.rstrip("/")):].strip("/").split("/")[:-1]:
        if "=" not in segment:
            continue
        key, _, text = segment.partition("=")
        pairs.append((unescape(key, segment), None if text == NULL_PARTITION else unescape(text, segment)))
    return tuple(pairs)


def _under(base, fs, root: str, path: str) -> str:
    """The location of `path` (found under `root`) as the readers name it:
    a local file under the directory as given, else its URL."""
    if _is_local(fs):
        return os.path.join(os.fspath(base), *path[len(root.rstrip("/")):].strip("/").split("/"))
    return fs.unstrip_protocol(path)


def discover(base, storage_options=None) -> list[DatasetFile]:
    """The .yalm files under the directory or URL prefix `base`, at any
    depth, sorted by path, with their partition directories; hidden names
    (".", and "_" but for partition directories) are skipped. An empty
    list when there are none."""
    fs, root = filesystem(base, storage_options)
    paths = sorted(p for p in fs.find(root) if _is_data_file(root, p))
    return [DatasetFile(_under(base, fs, root, p), _partitions_of(root, p)) for p in paths]


def glob_url(pattern: str, storage_options=None) -> list[str]:
    """The URLs matching a URL pattern, sorted."""
    fs, path = filesystem(pattern, storage_options)
    return sorted(fs.unstrip_protocol(p) for p in fs.glob(path))


def is_url(text: str) -> bool:
    return "://" in text


def is_directory(base: str, storage_options=None) -> bool:
    if not is_url(base):
        return os.path.isdir(base)
    fs, root = filesystem(base, storage_options)
    return fs.isdir(root)


def partition_names(files: list[DatasetFile]) -> list[str]:
    """The partition columns of `files`, which must all name the same ones,
    in the same order."""
    if not files:
        return []
    first = [k for k, _ in files[0].partitions]
    for f in files:
        keys = [k for k, _ in f.partitions]
        if keys != first:
            raise ValueError(f"{f.location}: its directories name the partition columns {keys} but those of "
                             f"{files[0].location} name {first}")
        if len(set(keys)) != len(keys):
            raise ValueError(f"{f.location}: its directories name a partition column twice")
    return first


def _inferred_type(texts: list[str]) -> str:
    if texts and all(_INTEGER.fullmatch(t) for t in texts):
        numbers_ = [int(t) for t in texts]
        for type_name in ("int32", "int64"):
            low, high = _types.TYPES[type_name].range
            if all(low <= n <= high for n in numbers_):
                return type_name
    if texts and all(_ISO_DATE.fullmatch(t) and _is_date(t) for t in texts):
        return "date32"
    return "string"


def _is_date(text: str) -> bool:
    try:
        datetime.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def _typed(name: str, text: str | None, type_name: str, where: str):
    if text is None:
        return None
    try:
        if type_name in ("int32", "int64"):
            value = int(text)
            low, high = _types.TYPES[type_name].range
            if not low <= value <= high:
                raise ValueError
            return value
        if type_name == "date32":
            return (datetime.date.fromisoformat(text) - _types.EPOCH).days
    except ValueError:
        raise ValueError(f"{where}: the partition {name}={text!r} is no {type_name}") from None
    return text


def partition_types(files: list[DatasetFile], names: list[str], partitioning=None) -> dict[str, str]:
    """The type of each partition column: from `partitioning` (a dict of
    column name to type) where it names one, else inferred from the values:
    int32, int64 (every value an integer in range), date32 (every value an
    ISO date), else string."""
    partitioning = dict(partitioning or {})
    for name, type_name in partitioning.items():
        if name not in names:
            raise KeyError(f"partitioning names {name!r}, which is no partition column (they are {names})")
        if type_name not in PARTITION_TYPES:
            raise ValueError(f"partitioning: the type of {name!r} must be one of {', '.join(PARTITION_TYPES)}")
    types = {}
    for position, name in enumerate(names):
        texts = [f.partitions[position][1] for f in files if f.partitions[position][1] is not None]
        types[name] = partitioning.get(name) or _inferred_type(texts)
    return types


# ---------------------------------------------------------------------------
# Planning a read
# ---------------------------------------------------------------------------


class FilePart(NamedTuple):
    """The read of one file: the values of the columns it does not hold
    (its partitions; None for a column of another file's schema), the
    filter left for its rows, and its row groups to read (with the min and
    max of the index column in each, when asked and known)."""

    location: str
    constants: dict
    where: dict | None
    filters: list | None
    row_groups: tuple
    bounds: tuple | None = None


class Plan(NamedTuple):
    names: list        # the columns returned, in order
    types: list        # their value types
    nullable: set      # the columns that may hold missing values
    files: list        # FilePart of each file with rows to read
    checked: list      # every file opened to plan: its location


def _filter_groups(filters) -> list:
    if filters is None:
        return []
    if isinstance(filters, (str, bytes, tuple, dict)) or not hasattr(filters, "__iter__"):
        raise TypeError("filters must be a list of (column, op, value) tuples, or a list of such lists")
    filters = list(filters)
    return filters if all(isinstance(g, list) for g in filters) else [filters]


def _constant_term(term, type_name: str | None):
    """(op, values) of a filter term on a column of one value per file, its
    value checked as the reader checks a term on a column of that type
    (type None: a column this file lacks, all missing, where only the op
    decides)."""
    if type_name is None:
        return _columns._OPS.get(term[1], term[1]), []
    column = {"name": term[0], "type": type_name, "encrypted": False}
    _, op, values = _columns._term({term[0]: (0, column)}, term)
    return op, values


_COMPARE = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
            "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}


def _holds(op: str, values: list, value) -> bool:
    """Whether a row whose column holds `value` (None: missing) passes the
    term, as the reader decides it (a comparison with a missing value is
    false, "not in" keeps it)."""
    if op in ("is_null", "is_not_null"):
        return (value is None) == (op == "is_null")
    if value is None:
        return op == "not in"
    if op in ("in", "not in"):
        return (value in values) == (op == "in")
    return _COMPARE[op](value, values[0])


def _where_terms(where, names) -> list:
    """The entries of `where` on the columns `names` as filter terms."""
    return [(k, "==", v) for k, v in (where or {}).items() if k in names]


def _file_filter(groups: list, where_terms: list, constants: dict, types: dict):
    """(whether any row of the file can pass, the filter left for its rows):
    the terms on columns of one value per file decided here, a group they
    rule out dropped, a group they leave empty keeping every row."""
    for term in where_terms:
        if not _holds(*_constant_term(term, types[term[0]]), constants[term[0]]):
            return False, None
    if not groups:
        return True, None
    left = []
    for group in groups:
        rest, passes = [], True
        for term in group:
            name = term[0] if isinstance(term, tuple) and term else None
            if name in constants:
                passes = passes and _holds(*_constant_term(term, types[name]), constants[name])
            else:
                rest.append(term)
        if passes:
            left.append(rest)
    if not left:
        return False, None
    return True, None if any(not rest for rest in left) else left


class _Column(NamedTuple):
    type: str
    encrypted: bool
    first: str  # the first file holding it
    logical: dict | None = None  # its logical type's entry, if it has one

    def signature(self) -> tuple:
        return self.type, self.encrypted, (self.logical or {}).get("type")


def _signature(column: dict) -> tuple:
    return column["type"], column["encrypted"], (column.get("logical") or {}).get("type")


def _describe(signature) -> str:
    stored, encrypted, logical = signature
    return f"{logical or stored}{' encrypted' if encrypted else ''}"


def _merge_schema(columns: dict, schema: list, at: str, partitions: dict) -> None:
    """Adds the columns of one file's `schema` to `columns`; a column of
    another type (or encrypted in one file only), or one its directories
    also name, is refused, naming the files."""
    for c in schema:
        if c["name"] in partitions:
            raise ValueError(f"{at}: column {c['name']!r} is also a partition column")
        known = columns.get(c["name"])
        if known is None:
            columns[c["name"]] = _Column(c["type"], c["encrypted"], at, c.get("logical"))
        elif known.signature() != _signature(c):
            raise ValueError(f"{at}: column {c['name']!r} is {_describe(_signature(c))} here but "
                             f"{_describe(known.signature())} in {known.first}")


def _filter_names(where, groups) -> set:
    names = set(where or ())
    for group in groups:
        names.update(t[0] for t in group if isinstance(t, tuple) and t)
    return names


def _check_file(schema: list, wanted: set, at: str, first: str, strict: list | None):
    """A file's schema against the read (unless unified): with `strict`
    (no columns given) the same schema as the first file's; else every
    column read or filtered on held."""
    if strict is not None:
        if _types.schema_signature(schema) != strict:
            raise ValueError(f"{at} has another schema than {first}")
        return
    held = {c["name"] for c in schema}
    for name in sorted(wanted - held):
        raise ValueError(f"{at} has no column {name!r} (read with schema='union' to have it as nulls there)")


def _check_query(schema: list, read, columns) -> None:
    """The columns and filters of the read checked against one file's
    schema, as its reader checks them (the partition columns left out)."""
    _columns.check_columns(schema, None if columns is None else [c for c in columns if c not in read.partitions])
    own = [[t for t in g if not (isinstance(t, tuple) and t and t[0] in read.partitions)] for g in read.groups]
    _columns.check_query(schema, {k: v for k, v in (read.where or {}).items() if k not in read.partitions},
                         own or None)


class Checks(NamedTuple):
    """What every file of a read must be: written for the key ID (key ID,
    its source) when not None, and of one key pair when same_key_pair."""

    key_id: tuple | None = None
    same_key_pair: bool = False


def _check_key(info: dict, checks: Checks, first_key: list, at: str) -> None:
    from ._reader import key_id_mismatch

    if checks.key_id is not None and info["key_id"] != checks.key_id[0].hex():
        raise key_id_mismatch(at, info["key_id"], *checks.key_id)
    if checks.same_key_pair:
        if not first_key:
            first_key.extend([info["key_id"], at])
        elif info["key_id"] != first_key[0]:
            raise SecretKeyMismatchError(
                f"{at}: this file was written for key ID {info['key_id']} but {first_key[1]} for key ID "
                f"{first_key[0]}: the files read together must share one key pair", path=at)


def _bounds(info: dict, positions, index: str | None):
    """The (min, max) of the index column in each row group read, or None
    unless every one is known (numbers only: string statistics may be
    shortened)."""
    if index is None:
        return None
    bounds = []
    for p in positions:
        s = info["row_groups"][p]["statistics"].get(index)
        low, high = (None, None) if s is None else (s["min"], s["max"])
        if not all(isinstance(v, (int, float)) and v == v for v in (low, high)):
            return None
        bounds.append((low, high))
    return tuple(bounds)


class _Read(NamedTuple):
    """What a read asks, checked once."""

    where: dict | None
    groups: list
    filtered: set       # the columns the filters name
    partitions: dict    # partition column -> type
    union: bool


def _row_groups(reader, info: dict, schema: list, where, left):
    candidates = _columns.candidate_filter(schema, _columns.check_query(schema, where, left))
    if candidates is None:
        return tuple(range(len(info["row_groups"])))
    return tuple(reader._row_groups_passing(candidates))


def _plan_file(reader, at: str, read: _Read, constants: dict, index) -> FilePart | None:
    """The part of an open file in the read, None when no row can pass."""
    info, schema = reader.info(), reader.schema()
    held = {c["name"] for c in schema}
    lacking = read.filtered - held - set(read.partitions)
    constants_here = {**constants, **{n: None for n in lacking}}
    types_here = {**read.partitions, **{n: None for n in lacking}}
    own_where = {k: v for k, v in (read.where or {}).items() if k in held} or None
    passes, left = _file_filter(read.groups, _where_terms(read.where, set(types_here)), constants_here, types_here)
    if not passes:
        return None
    positions = _row_groups(reader, info, schema, own_where, left)
    return FilePart(at, constants, own_where, left, positions, _bounds(info, positions, index))


def plan(files: list[DatasetFile], where=None, filters=None, columns=None, *, schema=None, partitioning=None,
         checks: Checks = Checks(), storage_options=None, index=None, keep_pruned=False, verify_file=None) -> Plan:
    """Plans the read of `files`: their partition columns typed, files ruled
    out by their partitions left unopened, the others opened for their tail
    (schema, key ID, signature with `verify_file(reader, location)`,
    statistics); those whose statistics leave no row group are not read
    (but kept with no row group when `keep_pruned`)."""
    if schema not in SCHEMA_MODES:
        raise ValueError(f"schema must be None or 'union', not {schema!r}")
    if where is not None and not isinstance(where, dict):
        raise TypeError(f"where must be a dict of column name -> value, not {type(where).__name__}")
    names_p = partition_names(files)
    groups = _filter_groups(filters)
    read = _Read(where, groups, _filter_names(where, groups), partition_types(files, names_p, partitioning),
                 schema == "union")
    wanted = set(columns or ()) | read.filtered
    all_columns: dict = {}
    nullable, parts, checked, first_key = set(), [], [], []
    strict = first = None
    for f in files:
        constants = {name: _typed(name, text, read.partitions[name], f.location) for name, text in f.partitions}
        nullable.update(n for n, v in constants.items() if v is None)
        if not _file_filter(groups, _where_terms(where, read.partitions), constants, read.partitions)[0]:
            continue  # ruled out by its directories: never opened
        with open_reader(f.location, storage_options) as reader:
            info, file_schema = reader.info(), reader.schema()
            _check_key(info, checks, first_key, f.location)
            if verify_file is not None:
                verify_file(reader, f.location)
            checked.append(f.location)
            _merge_schema(all_columns, file_schema, f.location, read.partitions)
            if first is None:
                first = f.location
                strict = _types.schema_signature(file_schema) if columns is None and not read.union else None
            elif not read.union:
                _check_file(file_schema, wanted - set(read.partitions), f.location, first, strict)
            if not read.union:
                _check_query(file_schema, read, columns)
            nullable.update(c["name"] for c in file_schema if c.get("nullable"))
            part = _plan_file(reader, f.location, read, constants, index)
        if part is not None and (part.row_groups or keep_pruned):
            parts.append((part, {c["name"] for c in file_schema}))
    if files and not checked:
        # Every file ruled out by its directories: the first gives the
        # columns of the empty result (its rows are not read).
        with open_reader(files[0].location, storage_options) as reader:
            _merge_schema(all_columns, reader.schema(), files[0].location, read.partitions)
    return _finish(parts, all_columns, read, columns, nullable, checked)


def _finish(parts, all_columns: dict, read: _Read, columns, nullable: set, checked: list) -> Plan:
    """The plan once every file's schema is known: the columns a file lacks
    filled in as missing values."""
    for name in sorted(read.filtered - set(all_columns) - set(read.partitions)):
        raise _columns.UnknownColumnError(f"filters names no column of the files: {name!r}", name)
    names = _columns.check_columns([{"name": n} for n in [*all_columns, *read.partitions]], columns)
    types = [read.partitions[n] if n in read.partitions else _types.value_type(
        {"type": all_columns[n].type, "encrypted": all_columns[n].encrypted, "logical": all_columns[n].logical})
        for n in names]
    files = []
    for part, held in parts:
        lacking = {n: None for n in names if n not in held and n not in read.partitions}
        nullable.update(lacking)
        files.append(part._replace(constants={**part.constants, **lacking}))
    return Plan(names, types, nullable & set(names), files, checked)


# ---------------------------------------------------------------------------
# Reading one file of a plan
# ---------------------------------------------------------------------------


def _missing(type_name: str, rows: int, as_buffers: bool):
    validity = bytearray((rows + 7) // 8)
    if type_name == _types.STRING:
        return (bytearray(4 * (rows + 1)), bytearray(), validity) if as_buffers else [None] * rows
    return bytearray(_types.TYPES[type_name].width * rows), validity


def constant_column(type_name: str, value, rows: int, as_buffers: bool):
    """A column of `rows` copies of `value` (None: missing) in the form
    Reader._query_arrays gives one."""
    if value is None:
        return _missing(type_name, rows, as_buffers)
    if type_name != _types.STRING:
        return bytearray(array.array(_types.ITEM_FORMATS[type_name], [value]) * rows)
    if not as_buffers:
        return [value] * rows
    data = value.encode()
    item = "i" if len(data) * rows < 2**31 else "q"
    return bytearray(array.array(item, range(0, len(data) * (rows + 1), len(data)) if data else [0] * (rows + 1))), \
        bytearray(data * rows)


def read_part(reader, names: list, types: list, part: FilePart, row_groups, as_buffers: bool):
    """(row count, columns) of the rows of `part` in `row_groups`: the
    columns `names` (of value types `types`) in order, those the file lacks
    filled in."""
    from ._conversion import _query

    own = [n for n in names if n not in part.constants]
    files_read[part.location] += 1
    row_count, _, _, data = _query(reader, part.where, own, row_groups, as_buffers, part.filters)
    by_name = dict(zip(own, data))
    return row_count, [by_name[n] if n in by_name else constant_column(t, part.constants[n], row_count, as_buffers)
                       for n, t in zip(names, types)]
