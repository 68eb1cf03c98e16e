"""The payload of a file's metadata block: a UTF-8 JSON object recording
the library that wrote the file and what a table carries besides its
values (user metadata, Arrow schema and field metadata, pandas attributes
and index, per-column facts such as logical types), and how those facts
are taken from a table being written and put back on one being read."""

from __future__ import annotations

import copy
import json
import sys

from ._errors import CorruptFileError

# The distribution that writes the blocks, as recorded in them.
LIBRARY = "yalm-pqc"
# The payload's keys besides "writer", each holding a JSON object.
_SECTIONS = ("columns", "schema_metadata", "user", "pandas")
# The name pyarrow gives an unnamed index level stored as a column.
_UNNAMED_LEVEL = "__index_level_{}__"

_NOT_AN_OBJECT = "Corrupt file: metadata block payload is not a JSON object"


def _version() -> str:
    from . import __version__
    return __version__


def json_text(value) -> str:
    """Canonical JSON: keys sorted, no spaces, no NaN or infinity (which
    JSON does not have)."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def checked_json_object(what: str, value) -> dict:
    """A deep copy of `value`, a dict with str keys that JSON can hold;
    anything else is refused with a TypeError naming `what`."""
    if not isinstance(value, dict):
        raise TypeError(f"{what} must be a dict, not {type(value).__name__}")
    try:
        text = json_text(value)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{what} must hold only JSON values (dict with str keys, list, str, int, float, "
                        f"bool, None): {e}") from None
    if json.loads(text) != value:
        # A key that JSON turns into a str (an int, a bool, None) or a tuple
        # read back as a list.
        raise TypeError(f"{what} must hold only JSON values (dict with str keys, list, str, int, float, bool, "
                        "None): it does not read back equal")
    return copy.deepcopy(value)


class FileMetadata:
    """What a file's metadata block records: `columns` (column name -> dict,
    with "type" the logical type as pyarrow names it and "metadata" the Arrow
    field metadata), `schema_metadata` (the Arrow schema's metadata, str ->
    str), `user` (the metadata= given when writing), `pandas` ("attrs": the
    DataFrame's attrs; "index": the columns holding its index and the level
    names) and `writer` ({"library", "version"} of the writer; empty for a
    file without a block)."""

    __slots__ = ("columns", "schema_metadata", "user", "pandas", "writer")

    def __init__(self, *, columns=None, schema_metadata=None, user=None, pandas=None, writer=None):
        """The metadata with these fields (each a dict; None: empty)."""
        self.columns = dict(columns or {})
        self.schema_metadata = dict(schema_metadata or {})
        self.user = dict(user or {})
        self.pandas = dict(pandas or {})
        self.writer = dict(writer or {})

    def is_empty(self) -> bool:
        """True when nothing but the writer is recorded: such a file gets no
        block."""
        return not (any(self.columns.values()) or self.schema_metadata or self.user or any(self.pandas.values()))

    def as_dict(self) -> dict:
        """The recorded fields that are not empty, keyed as in the payload."""
        recorded = {"writer": self.writer,
                    "columns": {name: facts for name, facts in self.columns.items() if facts},
                    "schema_metadata": self.schema_metadata, "user": self.user,
                    "pandas": {key: value for key, value in self.pandas.items() if value}}
        return {key: value for key, value in recorded.items() if value}

    def to_payload(self) -> bytes:
        """The block's payload, canonical (keys sorted, no spaces), with this
        library as the writer."""
        payload = dict(self.as_dict(), writer={"library": LIBRARY, "version": _version()})
        return json_text(payload).encode("utf-8")

    @classmethod
    def from_payload(cls, payload: bytes) -> FileMetadata:
        """The metadata of a block's payload; one that is not a JSON object
        of objects is refused (CorruptFileError). Keys it does not know
        are ignored, for later writers to add."""
        try:
            parsed = json.loads(bytes(payload).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise CorruptFileError(_NOT_AN_OBJECT) from None
        if not isinstance(parsed, dict):
            raise CorruptFileError(_NOT_AN_OBJECT)
        sections = {key: parsed.get(key, {}) for key in _SECTIONS + ("writer",)}
        if not all(isinstance(value, dict) for value in sections.values()) or \
                not all(isinstance(facts, dict) for facts in sections["columns"].values()):
            raise CorruptFileError(_NOT_AN_OBJECT)
        return cls(**sections)

    def __eq__(self, other) -> bool:
        if not isinstance(other, FileMetadata):
            return NotImplemented
        return all(getattr(self, key) == getattr(other, key) for key in self.__slots__)

    __hash__ = None

    def __repr__(self) -> str:
        shown = ", ".join(f"{key}={getattr(self, key)!r}" for key in self.__slots__ if getattr(self, key))
        return f"yalm.FileMetadata({shown})"


FileMetadata.__module__ = "yalm"


def of_reader(reader) -> FileMetadata:
    """The metadata of the file open in `reader` (empty without a block)."""
    payload = reader._metadata_payload()
    if payload is None:
        return FileMetadata()
    try:
        return FileMetadata.from_payload(payload)
    except CorruptFileError as e:
        raise CorruptFileError(str(e), path=reader.path) from None


# ---------------------------------------------------------------------------
# Taken from a table being written
# ---------------------------------------------------------------------------
def _utf8(what: str, value: bytes) -> str:
    try:
        return value.decode("utf-8") if isinstance(value, bytes) else str(value)
    except UnicodeDecodeError:
        raise ValueError(f"{what} {value!r} is not UTF-8; yalm stores metadata as text") from None


def _text_dict(what: str, metadata) -> dict:
    return {_utf8(f"{what} key", k): _utf8(f"{what} value", v) for k, v in (metadata or {}).items()}


def add_arrow_schema(meta: FileMetadata, schema) -> None:
    """The schema metadata and field metadata of a pyarrow schema, into
    `meta`."""
    meta.schema_metadata.update(_text_dict("schema metadata", schema.metadata))
    for field in schema:
        if field.metadata:
            facts = meta.columns.setdefault(field.name, {})
            facts["metadata"] = _text_dict(f"column {field.name!r}: field metadata", field.metadata)


def keeps_index(index, pd) -> bool:
    """Whether a DataFrame's index is stored: anything but the default
    RangeIndex 0..n-1 without a name, which is what a frame read back gets
    anyway."""
    default = isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None
    return not default


def frame_with_index_columns(frame, meta: FileMetadata, pd):
    """`frame` with its index as leading columns (an unnamed level named as
    pyarrow names it), the index recorded in `meta`; the frame as it is when
    its index is the default one. Its attrs go into `meta` as well."""
    if frame.attrs:
        meta.pandas["attrs"] = checked_json_object("DataFrame.attrs", frame.attrs)
    if not keeps_index(frame.index, pd):
        return frame
    names = list(frame.index.names)
    columns = [name if name is not None else _UNNAMED_LEVEL.format(i) for i, name in enumerate(names)]
    for column in columns:
        if not isinstance(column, str):
            raise TypeError(f"the DataFrame's index level names must be str to be stored; one is {column!r}")
    meta.pandas["index"] = {"columns": columns, "names": names}
    flat = frame.copy(deep=False)
    flat.index = flat.index.set_names(columns)
    return flat.reset_index()


# ---------------------------------------------------------------------------
# Put back on a table being read
# ---------------------------------------------------------------------------
def _has_arrow_metadata(meta: FileMetadata) -> bool:
    return bool(meta.schema_metadata) or any(facts.get("metadata") for facts in meta.columns.values())


def arrow_schema_with(schema, meta: FileMetadata):
    """`schema` with the schema metadata and the field metadata of its
    columns recorded in `meta`."""
    if not _has_arrow_metadata(meta):
        return schema
    import pyarrow as pa
    fields = []
    for field in schema:
        field_metadata = meta.columns.get(field.name, {}).get("metadata")
        fields.append(field.with_metadata(field_metadata) if field_metadata else field)
    return pa.schema(fields, metadata=meta.schema_metadata or None)


def on_arrow(table, meta: FileMetadata):
    """`table` with the metadata `meta` records for it (the columns' data
    as they are)."""
    if not _has_arrow_metadata(meta):
        return table
    import pyarrow as pa
    return pa.Table.from_arrays(table.columns, schema=arrow_schema_with(table.schema, meta))


def on_pandas(frame, meta: FileMetadata):
    """`frame` with the attrs recorded in `meta` and its index set back from
    the columns that hold it (when every one of them was read)."""
    attrs = meta.pandas.get("attrs")
    index = meta.pandas.get("index") or {}
    columns, names = index.get("columns"), index.get("names")
    if isinstance(columns, list) and columns and isinstance(names, list) and len(names) == len(columns) and \
            all(c in frame.columns for c in columns):
        frame = frame.set_index(columns)
        frame.index = frame.index.set_names(names)
    if attrs:
        frame.attrs = copy.deepcopy(attrs)
    return frame


def payload_for(user, recorded: FileMetadata | None) -> bytes | None:
    """The payload of the block a writer writes: what `recorded` holds and
    the user metadata `user` (a dict of JSON values, or None); None when
    there is nothing to record, so that such a file has no block."""
    meta = FileMetadata() if recorded is None else copy.copy(recorded)
    if user is not None:
        meta.user = checked_json_object("metadata", user)
    return None if meta.is_empty() else meta.to_payload()


def recorded_of(data) -> tuple[FileMetadata, object]:
    """What a table being written records besides its values, and the table
    to write (a DataFrame with its index as columns where it is kept)."""
    meta = FileMetadata()
    pd = sys.modules.get("pandas")
    pa = sys.modules.get("pyarrow")
    if pd is not None and isinstance(data, pd.DataFrame):
        data = frame_with_index_columns(data, meta, pd)
    elif pa is not None and isinstance(data, (pa.Table, pa.RecordBatch)):
        add_arrow_schema(meta, data.schema)
    return meta, data
