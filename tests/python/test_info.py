"""Reader.info(): every figure of a small file, worked out from the format's
layout (header, schema block, key reference, row groups aligned to 4096
bytes, offset table, manifest, statistics, footer)."""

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
    sizes = {"header": header, "schema": schema, "key_reference": key_ref, "row_groups": tail - g0,
             "offset_table": 3 * 32, "manifest": 4 + 2 * 1110, "statistics": 4 + 3 * 24, "footer": 40}
    sizes["file"] = sum(sizes.values()) + g0 - header - schema - key_ref

    info = yalm.Reader(at).info()
    assert info["row_groups"] == [
        {"index": 0, "rows": 3, "offset": g0, "bytes": 28 + g0_s1 + g0_s2, "section1_bytes": g0_s1,
         "section2_bytes": g0_s2, "statistics": {"id": {"min": 1, "max": 3}}, "pqc_pages": {"ssn": 1}},
        {"index": 1, "rows": 0, "offset": g1, "bytes": 28 + g1_s1 + g1_s2, "section1_bytes": g1_s1,
         "section2_bytes": g1_s2, "statistics": {}, "pqc_pages": {"ssn": 0}},
        {"index": 2, "rows": 1, "offset": g2, "bytes": 28 + g2_s1 + g2_s2, "section1_bytes": g2_s1,
         "section2_bytes": g2_s2, "statistics": {"id": {"min": 7, "max": 7}}, "pqc_pages": {"ssn": 1}},
    ]
    assert info["sizes"] == sizes
    assert info["pqc_pages"] == 2
    assert info["total_rows"] == 4
    assert info["key_id"] == key_id.hex() and info["kem_algorithm"] == "ML-KEM-768"
    assert info["version"] == "1.1" and len(info["file_uuid"]) == 32
    assert info["columns"] == yalm.Reader(at).schema()
