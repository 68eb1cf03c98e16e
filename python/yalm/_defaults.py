"""What the high-level writers (write_table, `yalm import` and the dataset
writer) do unless told otherwise: compact files, each clear column's chunks
compressed with zstd and each encrypted column's slots as wide as its
longest value needs. yalm.Writer keeps the format's own defaults (no
compression, 256-byte slots), which reveal nothing about the values' lengths
(see the README on what the compact defaults reveal)."""

from __future__ import annotations

# The codec of the clear columns' chunks.
COMPRESSION = "zstd"
# The slot width of the encrypted columns: each column's longest value
# rounded up to a multiple of 16 bytes.
PQC_WIDTH = "auto"


def compact_defaults() -> dict[str, object]:
    """The keyword arguments the high-level writers take by default, as
    write_table takes them (compression=, pqc_width=); a caller's explicit
    arguments go over them."""
    return {"compression": COMPRESSION, "pqc_width": PQC_WIDTH}
