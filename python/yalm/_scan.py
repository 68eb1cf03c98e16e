"""The low-level scan with filters on encrypted columns: the reader
evaluates the terms on clear columns; a term on an encrypted column ("=="
or "in") is evaluated here, over that column decrypted for the rows the
clear terms of its group keep. The columns asked for are then read for the
rows that pass, and only those rows of them are decrypted; an encrypted
column of the filter that is asked for too is not decrypted again where its
values are already known for every row that passes. The reader's counts
(Reader._last_scan) cover every scan of the query."""

from __future__ import annotations

import array

from . import _columns, _types

_INT32_MAX = _types.INT32_RANGE[1]


def _passing_rows(reader, schema, split, row_groups):
    """({row group index: row numbers} of the rows that pass the filter
    (`split` from _columns.split_encrypted), {encrypted column name:
    {(row group index, row number): value}} of the values decrypted to
    test them)."""
    passing: dict[int, set[int]] = {}
    known: dict[str, dict[tuple[int, int], object]] = {}
    for k, (clear, encrypted) in enumerate(split):
        names = list(dict.fromkeys(schema[position]["name"] for position, _, _ in encrypted))
        _, data, groups = reader._query_arrays({}, names, row_groups, False, filters=[clear] if clear else None,
                                               row_numbers=True, add_counts=k > 0)
        values = dict(zip(names, data))
        tests = [(values[schema[position]["name"]], frozenset(allowed)) for position, _, allowed in encrypted]
        keys = [(group, row) for group, rows in groups for row in rows]
        for name, column in values.items():
            known.setdefault(name, {}).update(zip(keys, column))
        for i, (group, row) in enumerate(keys):
            kept = passing.setdefault(group, set())
            if all(column[i] in allowed for column, allowed in tests):
                kept.add(row)
    return {group: sorted(rows) for group, rows in passing.items() if rows}, known


def _string_buffers(values):
    """Strings (None for a missing one) as Reader._query_arrays lays out a
    string column: (offsets, bytes) bytearrays, offsets int32 unless the
    bytes pass 2 GiB, then a validity bitmap when a value is missing."""
    encoded = [b"" if v is None else v.encode("utf-8") for v in values]
    ends = [0]
    for e in encoded:
        ends.append(ends[-1] + len(e))
    offsets = bytearray(array.array("i" if ends[-1] <= _INT32_MAX else "q", ends).tobytes())
    data = bytearray(b"".join(encoded))
    if all(v is not None for v in values):
        return (offsets, data)
    validity = bytearray((len(values) + 7) // 8)
    for k, v in enumerate(values):
        if v is not None:
            validity[k >> 3] |= 1 << (k & 7)
    return (offsets, data, validity)


def query_arrays(reader, schema, names, row_groups, strings_as_buffers, checked):
    """Reader._query_arrays(..., filters=checked) for a filter that may
    name encrypted columns."""
    split = _columns.split_encrypted(schema, checked)
    if split is None:
        return reader._query_arrays({}, names, row_groups, strings_as_buffers, filters=checked)
    only_rows, known = _passing_rows(reader, schema, split, row_groups)
    keys = [(group, row) for group in sorted(only_rows) for row in only_rows[group]]
    reused = {name: [known[name][key] for key in keys] for name in names
              if name in known and all(key in known[name] for key in keys)}
    fetched = [name for name in names if name not in reused]
    if fetched:
        total, data = reader._query_arrays({}, fetched, row_groups, strings_as_buffers, only_rows=only_rows,
                                           add_counts=True)
    else:
        total, data = len(keys), []
    by_name = dict(zip(fetched, data))
    for name, values in reused.items():
        by_name[name] = _string_buffers(values) if strings_as_buffers else values
    return total, [by_name[name] for name in names]


def query_lists(reader, schema, columns, checked):
    """Reader.query(columns=columns, filters=...) as the compiled query
    returns it (a dict of lists; every column, by the bytes of their names,
    for None) for a filter that may name encrypted columns."""
    if columns is None:
        names = sorted((c["name"] for c in schema), key=lambda n: n.encode("utf-8", "surrogatepass"))
    else:
        names = _columns.check_columns(schema, columns)
    _, data = query_arrays(reader, schema, names, None, False, checked)
    types = _types.value_types(schema)
    return {name: _as_list(values, types[name]) for name, values in zip(names, data)}


def _as_list(values, type_name: str) -> list:
    """A column as _query_arrays returns it (a list, or for a fixed-width
    column a bytearray of its values, followed by a validity bitmap in a
    pair when a row has none) as the compiled query's list: None for a
    missing value."""
    if isinstance(values, list):
        return values
    validity = None
    if isinstance(values, tuple):
        values, validity = values
    out = memoryview(values).cast(_types.ITEM_FORMATS[type_name]).tolist()
    if validity is not None:
        for k in range(len(out)):
            if not validity[k >> 3] >> (k & 7) & 1:
                out[k] = None
    return out
