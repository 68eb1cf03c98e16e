"""yalm.Reader: the compiled reader with the data-frame methods, which are
pure Python over its low-level scan (Reader._query_arrays)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from . import _batches, _columns, _conversion, _file_metadata, _logical, _signing
from . import yalm as _ext
from ._errors import SecretKeyMismatchError
from ._optional import _need
from ._writer import fspath_argument

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    import pandas
    import polars
    import pyarrow

    from ._file_metadata import FileMetadata

_QUERY_DOC = """
Query the file. Returns a dict of column_name -> list of values. Filters
run over the columns that are not encrypted before anything is decrypted:
encrypted values are decrypted only for the rows that pass, and row groups
whose statistics rule the filter out are not read.

Args:
    where: Optional dict of {column_name: value} equalities, ANDed, on
           columns that are not encrypted; an entry that names no such
           column or gives a value of another type raises.
    columns: Optional list of the columns to return, in that order.
    filters: Optional list of (column, op, value) tuples, ANDed, or a list
           of such lists, ORed. Ops: "==" (or "="), "!=", "<", "<=", ">",
           ">=", "in" and "not in" (with a list of values), and the null
           tests (column, "is_null") and (column, "is_not_null"). Values:
           int, float, str, datetime.date (or a day number) for date32.
           A comparison with a null is false ("not in" keeps nulls). A
           NaN, in the row or as the value, makes "==", "<", "<=", ">" and
           ">=" false and "!=" true, but "in" keeps a NaN row when its list
           holds a NaN (and "not in" drops it), as pyarrow's filters do;
           ints and floats are compared exactly; strings by their bytes.
           A column of a logical type takes values of its type: datetime
           (zoned for a zoned column, naive for a naive one), pd.Timestamp
           or np.datetime64 for timestamps, datetime.time, timedelta,
           Decimal (or int) for decimals, bool, bytes; each is compared
           exactly (a bound between two ticks of the unit or finer than
           the decimal's scale keeps the values on its side).

Values: int, float and str for the six stored types, a day number (int)
for date32 (an encrypted column's as its type's); for a logical type the
natural Python object: datetime (zoned as the column is; pd.Timestamp for
nanoseconds), datetime.date, datetime.time, timedelta, Decimal, bool, bytes,
int, float or str.

Example:
    # All rows
    data = reader.query()

    # Filtered rows (lazy decryption)
    data = reader.query(where={"state_code": 5})
    data = reader.query(filters=[("amount", ">=", 100), ("state", "in", ["CA", "NY"])])

    df = pd.DataFrame(data)
"""

_TO_PANDAS_DOC = """
Query the file into a pandas DataFrame (needs pandas).

Args:
    where: Optional dict of {column_name: value} equality filters on
           columns that are not encrypted, as for query().
    filters: Optional filter, as for query().
    columns: Optional list of the columns to return, in that order (default:
             every column in file order). Encrypted columns that are not
             listed are neither read nor decrypted.

The DataFrame's attrs and index are those it was written with (see
write_table), where the file's metadata records them: the index is set
back when its columns are among those read.

Column dtypes: int32, int64, float32 and float64 as themselves, date32 as
datetime.date objects, strings in pandas' default string dtype; a column of
a logical type as the dtype it was written from (datetime64 with its unit
and zone, timedelta64, bool, int8 to uint64, float16, category with its
categories, pandas' nullable dtypes and string[pyarrow]; Decimal, bytes,
datetime.time and datetime.date objects), as pandas reads them from
Parquet. A column the file marks nullable holds its missing values:
integers as pandas' masked dtypes (Int32, Int64, Int8, ...), bools as
boolean, floats as NaN, dates as None, timestamps as NaT, strings as the
string dtype's missing value.
"""

_TO_ARROW_DOC = """
Query the file into a pyarrow Table (needs pyarrow).

Args:
    where: as for to_pandas().
    columns: as for to_pandas().
    filters: as for to_pandas().

Arrow types: int32, int64, float32, float64, date32 and string, and each
column of a logical type as the Arrow type it was written as (timestamps
with unit and zone, decimals, dictionaries with their values, ...); missing
values are Arrow nulls. The schema carries the schema metadata and field
metadata the file's metadata records.
"""

_ARROW_SCHEMA_DOC = """The pyarrow schema to_arrow() gives the whole file (needs pyarrow):
each column's Arrow type, with the schema metadata and field metadata the
file records. No row is read and no key is needed."""



_TO_POLARS_DOC = """
Query the file into a Polars DataFrame (needs polars), through to_arrow():
the same arguments, and the Polars types of its Arrow types.
"""

_ITER_BATCHES_DOC = """
Read the file as pyarrow RecordBatches, one row group at a time, so that
memory holds about one row group and one batch whatever the file's size
(needs pyarrow).

Args:
    batch_size: the most rows of one batch (default 65536); a batch never
           spans two row groups, and a row group left with no rows by the
           filters gives no batch.
    columns: as for to_arrow().
    filters: as for query(); they apply to each row group, and row groups
           whose statistics rule them out are not read.

The arguments are checked when it is called; the file is read as the
batches are asked for. Every batch has the schema to_batch_reader() gives.
The reader must stay open until the last batch is read.
"""

_TO_BATCH_READER_DOC = """
iter_batches() as a pyarrow RecordBatchReader, whose schema is known before
any row is read: the types of to_arrow(), a field nullable when the file
marks its column so. The Reader itself offers the same stream through
__arrow_c_stream__, so that DuckDB and Polars read it lazily.
"""


def _doc(signature: str, text: str) -> str:
    """A docstring laid out as the compiled methods' are: the signature
    line, a blank line, the text."""
    return f"{signature}\n\n{text}\n"


_SET_SECRET_KEY_DOC = """Provide the ML-KEM-768 secret key for PQC column decryption.

key_id (keyword, optional): the 16-byte key ID of the key pair the secret
key belongs to. When given, a file written for another key ID is refused
here with a ValueError naming both key IDs, instead of failing later as
tampered data."""


def key_id_mismatch(path: str, file_key_id: str, given: bytes, source: str) -> SecretKeyMismatchError:
    """The error for a secret key whose key ID (from `source`) is not the
    file's."""
    return SecretKeyMismatchError(
        f"{path}: this file was written for key ID {file_key_id} but the secret key given is key ID "
        f"{given.hex()} ({source})", path=path
    )


def check_key_id(reader, key_id: bytes, source: str) -> None:
    """ValueError unless `key_id` (named by `source` in the message) is the
    key ID the file open in `reader` was written for."""
    if not isinstance(key_id, bytes):
        raise TypeError(f"set_secret_key(): key_id must be bytes, not {type(key_id).__name__}")
    if len(key_id) != _ext._KEY_ID_LEN:
        raise ValueError(f"set_secret_key(): key_id must be {_ext._KEY_ID_LEN} bytes")
    file_key_id = reader.info()["key_id"]
    if file_key_id != key_id.hex():
        raise key_id_mismatch(reader.path, file_key_id, key_id, source)


_INIT_DOC = """Open a .yalm file for reading.

verify_key (keyword, optional): an ML-DSA-65 verify key (load_verify_key()).
When given, the signature is checked before the reader is returned (over
the file's digest table and tail, a few bytes per block of the file): a
file that is not signed, signed by another key pair (the message names
both key IDs) or whose tables were changed since it was signed is refused
with a RuntimeError. From then on every read is checked against the signed
digests, so the reader returns only bytes the signer signed: a block
changed since is refused when a query reads it ("Signed file changed after
it was verified"). info()["signature"] says whether and by which key ID a
file is signed, without checking it.

max_decoded_bytes (keyword, optional): the most bytes one query (query(),
to_pandas(), to_arrow()) may decompress from the file's compressed chunks,
all row groups together. A small compressed file can describe a large
table, so a query's memory follows the table, not the file: with a file
from an untrusted source, this caps it. A query that would go past the cap
is refused with a RuntimeError before the chunk that would take it there
is decompressed. None (the default): no cap. Files without compression
decompress nothing.

threads (keyword, optional): the threads a query decrypts, decompresses and
filters on, the calling thread included, from 1 to 1024. None (the
default): OMP_NUM_THREADS when it is set, else one per core."""

_NOT_GIVEN = object()


class Reader(_ext.Reader):
    __doc__ = _ext.Reader.__doc__
    __slots__ = ()

    def __init__(self, *args, verify_key: bytes | None = None, max_decoded_bytes: int | None = None, **kwargs):
        if verify_key is not None:
            _signing.check_verify_key("Reader", verify_key)
        if max_decoded_bytes is not None and (
                not isinstance(max_decoded_bytes, int) or isinstance(max_decoded_bytes, bool)
                or not 1 <= max_decoded_bytes < 2**64):
            raise ValueError(f"Reader(): max_decoded_bytes must be a positive int or None, not {max_decoded_bytes!r}")
        args, kwargs, _ = fspath_argument(args, kwargs)
        if max_decoded_bytes is not None:
            kwargs["max_decoded_bytes"] = max_decoded_bytes
        super().__init__(*args, **kwargs)
        if verify_key is not None:
            try:
                self._verify_signature(verify_key)
            except BaseException:
                super().close()
                raise

    def set_secret_key(self, *args, key_id: bytes | None = None, **kwargs) -> None:
        if key_id is not None:
            check_key_id(self, key_id, "the key_id given")
        super().set_secret_key(*args, **kwargs)

    def schema(self) -> list:
        schema = super().schema()
        entries = _logical.column_entries(self)
        return _logical.with_logical(schema, entries) if entries else schema

    def query(self, where: Mapping[str, object] = _NOT_GIVEN, columns: Sequence[str] | None = None, *,
              filters=None) -> dict:
        if where is _NOT_GIVEN:
            where = {}
        elif not isinstance(where, dict):
            raise TypeError(f"query(): where must be dict, not {'None' if where is None else type(where).__name__}")
        schema = self.schema()
        checked = _columns.check_query(schema, where, filters)
        result = super().query(columns, filters=checked)
        for column in schema:
            logical = _logical.of_column(column)
            if logical is not None and column["name"] in result:
                result[column["name"]] = _logical.python_values(result[column["name"]], logical)
        return result

    def to_pandas(self, where: Mapping[str, int] | None = None,
                  columns: Sequence[str] | None = None, *, filters=None) -> pandas.DataFrame:
        frame = _conversion.reader_to_pandas(self, where, columns, filters=filters)
        return _file_metadata.on_pandas(frame, self.metadata)

    def to_arrow(self, where: Mapping[str, int] | None = None,
                 columns: Sequence[str] | None = None, *, filters=None) -> pyarrow.Table:
        table = _conversion.reader_to_arrow(self, where, columns, filters=filters)
        return _file_metadata.on_arrow(table, self.metadata)

    @property
    def metadata(self) -> FileMetadata:
        """What the file's metadata block records, as a yalm.FileMetadata:
        .user (the metadata= given to the writer), .schema_metadata and
        .columns (each column's Arrow field metadata and logical type),
        .pandas (the DataFrame's attrs and index) and .writer (the library
        and version that wrote the block). Every field is empty for a file
        without a block; is_empty() says whether anything is recorded. A
        block whose payload is not a JSON object raises CorruptFileError."""
        return _file_metadata.of_reader(self)

    def arrow_schema(self) -> pyarrow.Schema:
        empty = _conversion.reader_to_arrow(self, row_groups=[])
        return _file_metadata.arrow_schema_with(empty.schema, self.metadata)

    def to_polars(self, where: Mapping[str, int] | None = None,
                  columns: Sequence[str] | None = None, *, filters=None) -> polars.DataFrame:
        pl = _need("polars", "polars")
        return pl.from_arrow(self.to_arrow(where, columns, filters=filters))

    def iter_batches(self, batch_size: int = _batches.DEFAULT_BATCH_SIZE, columns: Sequence[str] | None = None, *,
                     filters=None):
        return _batches.iter_batches(self, batch_size, columns, filters)

    def to_batch_reader(self, batch_size: int = _batches.DEFAULT_BATCH_SIZE, columns: Sequence[str] | None = None,
                        *, filters=None) -> pyarrow.RecordBatchReader:
        return _batches.to_batch_reader(self, batch_size, columns, filters)

    def __arrow_c_stream__(self, requested_schema=None):
        """The file as an Arrow C stream (a PyCapsule), read a row group at
        a time as to_batch_reader() reads it: every column."""
        return self.to_batch_reader().__arrow_c_stream__(requested_schema)

    __init__.__doc__ = _doc("__init__(self: yalm.Reader, path: str | os.PathLike, *, "
                            "verify_key: bytes | None = None, max_decoded_bytes: int | None = None, "
                            "threads: int | None = None) -> None",
                            _INIT_DOC)
    schema.__doc__ = _ext.Reader.schema.__doc__.rstrip("\n") + (
        "\n\nA column of a logical type (a timestamp, a decimal, a bool, ...; or an encrypted column of a type "
        "other than string) also has \"logical\": its entry in the file's metadata, whose \"type\" is the "
        "Arrow type's name (timestamp[us, tz=UTC], decimal128(12, 2), ...).\n")
    set_secret_key.__doc__ = _doc("set_secret_key(self: yalm.Reader, secret_key: bytes, *, key_id: bytes = None) -> None",
                                  _SET_SECRET_KEY_DOC)
    query.__doc__ = _doc(f"query(self: {_ext.__name__}.Reader, where: dict = {{}}, columns: object = None, *, "
                         "filters: object = None) -> dict", _QUERY_DOC)
    to_pandas.__doc__ = _doc("to_pandas(self: object, where: object = None, columns: object = None, *, "
                             "filters: object = None) -> object", _TO_PANDAS_DOC)
    to_polars.__doc__ = _doc("to_polars(self: object, where: object = None, columns: object = None, *, "
                             "filters: object = None) -> object", _TO_POLARS_DOC)
    iter_batches.__doc__ = _doc("iter_batches(self: object, batch_size: int = 65536, columns: object = None, *, "
                                "filters: object = None) -> collections.abc.Iterator", _ITER_BATCHES_DOC)
    to_batch_reader.__doc__ = _doc("to_batch_reader(self: object, batch_size: int = 65536, columns: object = None, "
                                   "*, filters: object = None) -> object", _TO_BATCH_READER_DOC)
    to_arrow.__doc__ = _doc("to_arrow(self: object, where: object = None, columns: object = None, *, "
                            "filters: object = None) -> object", _TO_ARROW_DOC)
    arrow_schema.__doc__ = _doc("arrow_schema(self: yalm.Reader) -> pyarrow.Schema", _ARROW_SCHEMA_DOC)


Reader.__module__ = "yalm"

__all__ = ["Reader"]
