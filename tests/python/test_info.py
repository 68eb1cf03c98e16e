"""Reader.info(): every figure of a small file, worked out from the format's
layout (header, schema block, key reference, row groups aligned to 4096
bytes, offset table, manifest, statistics, footer)."""

import string
import subprocess
import sys
import zlib

from layout import FOOTER, HEADER, KEY_REF, OFFSET_ENTRY, RG_HEADER, U32

import yalm


def test_info_of_a_small_file(write_file, key_id):
    at = write_file(["id", "ssn"], ["int32", "string"], ["ssn"],
                    [{"id": [3, 1, 2], "ssn": ["a", "b", "c"]}, {"id": [], "ssn": []}, {"id": [7], "ssn": ["d"]}])
    header, schema, key_ref = 48, 2 + (1 + 2 + 7) + (1 + 3 + 7), 32
    slot = 256 + 16
    g0 = header + schema + key_ref
    g0_s1 = 4096 - (g0 + 28)                     # id chunk, then zeros up to 4096
    g0_s2 = 6 + 12 + 3 * slot                    # run prefix, page header, three slots
    g1 = 4096 + g0_s2
    g1_s1 = 8192 - (g1 + 28)                     # an empty id chunk, then zeros
    g1_s2 = 6                                    # a run without pages
    g2 = g1 + 28 + g1_s1 + g1_s2
    g2_s1 = 12288 - (g2 + 28)
    g2_s2 = 6 + 12 + slot
    tail = g2 + 28 + g2_s1 + g2_s2
    sizes = {"header": header, "schema": schema, "key_reference": key_ref, "metadata": 0, "row_groups": tail - g0,
             "offset_table": 3 * 32, "manifest": 4 + 2 * 1110, "statistics": 4 + 3 * 24, "footer": 40}
    sizes["file"] = sum(sizes.values()) + g0 - header - schema - key_ref

    info = yalm.Reader(at).info()
    assert info["row_groups"] == [
        {"index": 0, "rows": 3, "offset": g0, "bytes": 28 + g0_s1 + g0_s2, "section1_bytes": g0_s1,
         "section2_bytes": g0_s2, "statistics": {"id": {"min": 1, "max": 3}}, "pqc_pages": {"ssn": 1}},
        {"index": 1, "rows": 0, "offset": g1, "bytes": 28 + g1_s1 + g1_s2, "section1_bytes": g1_s1,
         "section2_bytes": g1_s2, "statistics": {}, "pqc_pages": {}},  # a column without pages is left out
        {"index": 2, "rows": 1, "offset": g2, "bytes": 28 + g2_s1 + g2_s2, "section1_bytes": g2_s1,
         "section2_bytes": g2_s2, "statistics": {"id": {"min": 7, "max": 7}}, "pqc_pages": {"ssn": 1}},
    ]
    assert info["sizes"] == sizes
    assert info["pqc_pages"] == 2
    assert info["total_rows"] == 4
    assert info["key_id"] == key_id.hex() and info["kem_algorithm"] == "ML-KEM-768"
    assert info["version"] == "1.1" and len(info["file_uuid"]) == 32
    assert info["columns"] == yalm.Reader(at).schema()


def wide_file(groups, pqc_columns):
    """A file of `groups` row groups of 0 rows, each only its header, under a
    schema of `pqc_columns` encrypted columns: a few bytes per row group
    that a per-group, per-column description would multiply by the schema's
    width."""
    names = [a + b for a in string.ascii_letters for b in string.ascii_letters][:pqc_columns]
    schema = U32.pack(len(names))[:2] + b"".join(
        bytes([len(n)]) + n.encode() + bytes([5, 1]) + U32.pack(8) + b"\0" for n in names)
    head = HEADER.pack(0x59414C4D, 1, 1, bytes(16), 0, groups, HEADER.size, 0, 0) + schema
    head += KEY_REF.pack(0x4B455952, bytes(16), 3, 0)
    body, entries = bytearray(head), []
    for g in range(groups):
        at = len(body)
        body += RG_HEADER.pack(g, 0, at + RG_HEADER.size, at + RG_HEADER.size, 0, 0)
        entries.append(OFFSET_ENTRY.pack(g, 0, at, at + RG_HEADER.size, at + RG_HEADER.size))
    tail = len(body)
    body += b"".join(entries) + U32.pack(0)  # no manifest entries
    stats = len(body)
    body += U32.pack(0)  # no statistics entries
    footer = [0x4D4C4159, stats, tail, tail + OFFSET_ENTRY.size * groups, 0, len(names), 25, 0, 0]
    footer[7] = zlib.crc32(FOOTER.pack(*footer))
    return bytes(body + FOOTER.pack(*footer))


def test_info_and_inspect_stay_in_proportion_to_the_file(tmp_path):
    """Many row groups under a wide schema of encrypted columns: info() lists
    the pages of the columns that have some (none here), and inspect's text
    shows a summary unless asked for every row group."""
    groups, columns = 3000, 400
    at = tmp_path / "wide.yalm"
    at.write_bytes(wide_file(groups, columns))
    info = yalm.Reader(str(at)).info()
    assert len(info["row_groups"]) == groups and len(info["columns"]) == columns
    assert all(g["pqc_pages"] == {} and g["statistics"] == {} for g in info["row_groups"])

    def inspect(*options):
        out = subprocess.run([sys.executable, "-m", "yalm", "inspect", str(at), *options], capture_output=True,
                             text=True, check=True).stdout
        return out.split("\n\nrow groups")[1].split("\n\n")[0].splitlines()

    summary, every = inspect(), inspect("--row-groups")
    assert summary[0] == " (the first 10 of 3,000; --row-groups shows every one)" and len(summary) == 1 + 1 + 10
    assert len(every) == 1 + 1 + groups
