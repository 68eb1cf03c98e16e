"""What write_table takes besides a pandas DataFrame and a pyarrow Table: a
dict of columns and a Polars DataFrame (both made a pyarrow Table), and Arrow
streams (a pyarrow RecordBatchReader or any object with __arrow_c_stream__),
which are read batch by batch and cut into row groups, never loaded whole."""

from __future__ import annotations

import sys

from ._optional import _pyarrow


def without_string_views(pa, data):
    """`data` (a Table, RecordBatch or Schema) with its string_view columns
    as large_string, the string layout the writer's conversions take."""
    schema = data if isinstance(data, pa.Schema) else data.schema
    if not any(pa.types.is_string_view(f.type) for f in schema):
        return data
    plain = pa.schema([f.with_type(pa.large_string()) if pa.types.is_string_view(f.type) else f for f in schema],
                      metadata=schema.metadata)
    return plain if isinstance(data, pa.Schema) else data.cast(plain)


def _is_polars_frame(data) -> bool:
    return type(data).__module__.partition(".")[0] == "polars" and hasattr(data, "to_arrow")


def _dict_column(pa, name, values):
    if isinstance(values, (pa.Array, pa.ChunkedArray)):
        return values
    try:
        return pa.array(values)
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError) as e:
        # Arrow's own message would repeat a value, which may be a secret.
        raise TypeError(f"column {name!r}: its values are not of one type Arrow can hold "
                        f"({type(e).__name__})") from None


def _table_of_dict(data: dict):
    pa = _pyarrow()
    arrays = {name: _dict_column(pa, name, values) for name, values in data.items()}
    lengths = {len(a) for a in arrays.values()}
    if len(lengths) > 1:
        raise ValueError("the columns of the dict differ in length: "
                         + ", ".join(f"{name!r} {len(a)}" for name, a in arrays.items()))
    return pa.table(arrays)


def _is_whole(data) -> bool:
    """A pandas DataFrame, or a pyarrow Table or RecordBatch: written from
    memory as it is."""
    pd = sys.modules.get("pandas")
    pa = sys.modules.get("pyarrow")
    return (pd is not None and isinstance(data, pd.DataFrame)) or \
        (pa is not None and isinstance(data, (pa.Table, pa.RecordBatch)))


def table_or_stream(data):
    """(data, None) for data held whole in memory (a dict of columns and a
    Polars DataFrame as a pyarrow Table), else (None, a pyarrow
    RecordBatchReader) for a stream; anything else is returned as it is,
    for write_table to refuse."""
    if _is_whole(data):
        return data, None
    if isinstance(data, dict):
        return _table_of_dict(data), None
    if _is_polars_frame(data):
        return data.to_arrow(), None
    if hasattr(data, "__arrow_c_stream__"):
        pa = _pyarrow()
        if not isinstance(data, pa.RecordBatchReader):
            data = pa.RecordBatchReader.from_stream(data)
        return None, data
    return data, None


def row_groups(stream, size: int):
    """The rows of a RecordBatchReader as Tables of `size` rows (the last
    one fewer), pulling a batch only when the rows held make less than one
    group: at most one group and one batch are held at a time."""
    pa = _pyarrow()
    schema = without_string_views(pa, stream.schema)
    pending, count = [], 0
    for batch in stream:
        if batch.num_rows == 0:
            continue
        pending.append(without_string_views(pa, batch))
        count += batch.num_rows
        while count >= size:
            table = pa.Table.from_batches(pending, schema)
            yield table.slice(0, size)
            rest = table.slice(size)
            pending, count = rest.to_batches(), rest.num_rows
    if count:
        yield pa.Table.from_batches(pending, schema)
