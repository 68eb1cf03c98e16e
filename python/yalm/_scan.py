"""The low-level scan with filters on encrypted columns: the reader
evaluates the terms on clear columns; a term on an encrypted column ("=="
or "in") is evaluated here, over that column decrypted for the rows the
clear terms of its group keep. The columns asked for are then read for the
rows that pass, and only those rows of them are decrypted. The reader's
counts (Reader._last_scan) cover every scan of the query."""

from __future__ import annotations

from . import _columns


def _passing_rows(reader, schema, split, row_groups):
    """{row group index: row numbers} of the rows that pass the filter
    (`split` from _columns.split_encrypted)."""
    passing: dict[int, set[int]] = {}
    for k, (clear, encrypted) in enumerate(split):
        names = list(dict.fromkeys(schema[position]["name"] for position, _, _ in encrypted))
        _, data, groups = reader._query_arrays({}, names, row_groups, False, filters=[clear] if clear else None,
                                               row_numbers=True, add_counts=k > 0)
        values = dict(zip(names, data))
        tests = [(values[schema[position]["name"]], frozenset(allowed)) for position, _, allowed in encrypted]
        k = 0
        for group, rows in groups:
            kept = passing.setdefault(group, set())
            for row in rows:
                if all(column[k] in allowed for column, allowed in tests):
                    kept.add(row)
                k += 1
    return {group: sorted(rows) for group, rows in passing.items() if rows}


def query_arrays(reader, schema, names, row_groups, strings_as_buffers, checked):
    """Reader._query_arrays(..., filters=checked) for a filter that may
    name encrypted columns."""
    split = _columns.split_encrypted(schema, checked)
    if split is None:
        return reader._query_arrays({}, names, row_groups, strings_as_buffers, filters=checked)
    only_rows = _passing_rows(reader, schema, split, row_groups)
    return reader._query_arrays({}, names, row_groups, strings_as_buffers, only_rows=only_rows, add_counts=True)


# The item format of each fixed-width column's buffer (native byte order).
_ITEM_FORMATS = {"int32": "i", "date32": "i", "int64": "q", "float32": "f", "float64": "d"}


def query_lists(reader, schema, columns, checked):
    """Reader.query(columns=columns, filters=...) as the compiled query
    returns it (a dict of lists; every column, by the bytes of their names,
    for None) for a filter that may name encrypted columns."""
    if columns is None:
        names = sorted((c["name"] for c in schema), key=lambda n: n.encode("utf-8", "surrogatepass"))
    else:
        names = _columns.check_columns(schema, columns)
    _, data = query_arrays(reader, schema, names, None, False, checked)
    types = {c["name"]: ("string" if c["encrypted"] else c["type"]) for c in schema}
    out = {}
    for name, values in zip(names, data):
        if isinstance(values, bytearray):
            values = memoryview(values).cast(_ITEM_FORMATS[types[name]]).tolist()
        out[name] = values
    return out
