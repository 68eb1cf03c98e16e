"""yalm inspect: a file's schema, row groups, statistics and sizes."""

from __future__ import annotations

import json
import math
import sys

from . import _file_metadata
from . import yalm as _ext
from ._cli_text import _date_text, _json_safe, _printable, _table


def _stat_text(value, type_name) -> str:
    if type_name == "date32":
        return _date_text(value)
    return repr(value) if isinstance(value, float) else str(value)


# Row groups that `inspect` lists one by one unless asked for every one: its
# text stays short for a file of many row groups (the totals cover them all).
_ROW_GROUPS_SHOWN = 10


def _bounds(values):
    """(lowest, highest) of statistics values, None left out; a NaN counts
    only where there is nothing else, as in the statistics themselves."""
    values = [v for v in values if v is not None]
    ordered = [v for v in values if not (isinstance(v, float) and math.isnan(v))]
    if not ordered:
        return (values[0], values[0]) if values else (None, None)
    return min(ordered), max(ordered)


def _group_totals(groups, types) -> list[list[str]]:
    """The rows of inspect's summary of all row groups: their row counts, the
    bounds of each column's statistics over them, and the pages of each
    encrypted column."""
    counts = [g["rows"] for g in groups]
    lows, highs, pages = {}, {}, {}
    for g in groups:
        for name, s in g["statistics"].items():
            lows.setdefault(name, []).append(s["min"])
            highs.setdefault(name, []).append(s["max"])
        for name, count in g["pqc_pages"].items():
            pages[name] = pages.get(name, 0) + count
    stats = []
    for name in lows:
        lo, hi = _bounds(lows[name])[0], _bounds(highs[name])[1]
        stats.append(f"{name} {_stat_text(lo, types[name])}..{_stat_text(hi, types[name])}")
    return [
        ["rows", f"{sum(counts):,} ({min(counts):,} to {max(counts):,} per row group)"],
        ["PQC pages", ", ".join(f"{name} {count}" for name, count in pages.items())],
        ["statistics", ", ".join(stats)],
    ]


def cmd_inspect(args) -> None:
    with _ext.Reader(args.file) as reader:
        info = reader.info()
        recorded = _file_metadata.of_reader(reader).as_dict()
    info["metadata"] = recorded or None
    if args.format == "json":
        json.dump(_json_safe(info), sys.stdout, indent=2)
        sys.stdout.write("\n")
        return

    types = {c["name"]: c["type"] for c in info["columns"]}
    out = [
        f"file        {_printable(info['path'])}",
        f"size        {info['sizes']['file']:,} bytes",
        f"version     {info['version']}",
        f"compression {info['compression'] or 'none'}",
        f"file UUID   {info['file_uuid']}",
        f"key ID      {info['key_id']}",
        f"KEM         {info['kem_algorithm']}",
        f"rows        {info['total_rows']:,}",
        f"row groups  {len(info['row_groups'])}",
        f"PQC pages   {info['pqc_pages']}",
    ]
    if info["signature"] is not None:
        out.append(f"signed by   {info['signature']['key_id']}  ({info['signature']['algorithm']}; "
                   "not checked: use yalm verify)")
    out += [
        "",
        "columns",
    ]
    rows = [["#", "name", "type", "encrypted", "slot bytes"]]
    for i, c in enumerate(info["columns"]):
        sealed = "yes, by page" if info["pqc_modes"].get(c["name"]) == "page" else "yes"
        rows.append([str(i), c["name"], c["type"], sealed if c["encrypted"] else "no",
                     str(c["max_bytes"]) if c["encrypted"] else ""])
    out += _table(rows, right={0, 4}, indent="  ")
    if recorded:
        out += ["", "metadata"]
        out += _table([[key.replace("_", " "), _printable(_file_metadata.json_text(value))]
                       for key, value in recorded.items()], indent="  ")
    groups = info["row_groups"]
    shown = groups if args.row_groups else groups[:_ROW_GROUPS_SHOWN]
    if len(shown) < len(groups):
        out += ["", f"row groups (the first {len(shown)} of {len(groups):,}; --row-groups shows every one)"]
    else:
        out += ["", "row groups"]
    rows = [["#", "rows", "offset", "bytes", "section 1", "section 2", "PQC pages", "statistics (min..max)"]]
    for rg in shown:
        pages = ", ".join(f"{name} {count}" for name, count in rg["pqc_pages"].items())
        stats = ", ".join(
            f"{name} {_stat_text(s['min'], types[name])}..{_stat_text(s['max'], types[name])}"
            for name, s in rg["statistics"].items()
        )
        rows.append([str(rg["index"]), f"{rg['rows']:,}", str(rg["offset"]), f"{rg['bytes']:,}",
                     f"{rg['section1_bytes']:,}", f"{rg['section2_bytes']:,}", pages, stats])
    out += _table(rows, right={0, 1, 2, 3, 4, 5}, indent="  ")
    if groups:
        out += ["", "all row groups"]
        out += _table(_group_totals(groups, types), indent="  ")
    sizes = info["sizes"]
    parts = ["header", "schema", "key_reference", "metadata", "row_groups", "offset_table", "manifest", "statistics",
             "footer"]
    if not sizes["metadata"]:
        parts.remove("metadata")
    out += ["", "layout (bytes)"]
    out += _table([[p.replace("_", " "), f"{sizes[p]:,}"] for p in parts], right={1}, indent="  ")
    print("\n".join(out))
