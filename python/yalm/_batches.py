"""Streaming reads: Reader.iter_batches, Reader.to_batch_reader and the
Arrow C stream that DuckDB and Polars read a file through, one row group at
a time, so that memory holds about one row group whatever the file's size."""

from __future__ import annotations

from . import _columns, _conversion, _types
from ._optional import _pyarrow

# Rows per batch when none is asked for (pyarrow's own default).
DEFAULT_BATCH_SIZE = 65536


def _check_batch_size(batch_size) -> int:
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    return batch_size


def arrow_schema(reader, names):
    """The Arrow schema of the columns `names` as to_arrow() types them:
    a field is nullable when the file marks its column so."""
    pa = _pyarrow()
    schema = reader.schema()
    types = _types.value_types(schema)
    nullable = _conversion.nullable_columns(schema)
    return pa.schema([pa.field(n, _types.arrow_type(pa, types[n]), nullable=n in nullable) for n in names])


def _row_groups_to_read(reader, schema, checked) -> list[int]:
    """The positions of the row groups whose statistics leave rows for the
    filter (every one without a filter)."""
    candidates = None if checked is None else _columns.candidate_filter(schema, checked)
    if candidates is None:
        return list(range(len(reader.info()["row_groups"])))
    return list(reader._row_groups_passing(candidates))


def iter_batches(reader, batch_size=DEFAULT_BATCH_SIZE, columns=None, filters=None):
    """Reader.iter_batches: the arguments are checked now, the batches are
    read as they are asked for."""
    _pyarrow()
    batch_size = _check_batch_size(batch_size)
    schema = reader.schema()
    checked = _columns.check_query(schema, None, filters)
    names = _columns.check_columns(schema, columns)
    target = arrow_schema(reader, names)
    positions = _row_groups_to_read(reader, schema, checked)

    def batches():
        for position in positions:
            table = _conversion.reader_to_arrow(reader, None, names, row_groups=[position], filters=filters)
            if table.num_rows == 0:
                continue
            if table.schema != target:  # a row group of more than 2 GiB of text is large_string
                table = table.cast(target)
            yield from table.to_batches(max_chunksize=batch_size)

    return batches()


def to_batch_reader(reader, batch_size=DEFAULT_BATCH_SIZE, columns=None, filters=None):
    """Reader.to_batch_reader: iter_batches as a pyarrow RecordBatchReader."""
    pa = _pyarrow()
    names = _columns.check_columns(reader.schema(), columns)
    batches = iter_batches(reader, batch_size, names, filters)
    return pa.RecordBatchReader.from_batches(arrow_schema(reader, names), batches)
