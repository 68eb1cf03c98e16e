"""The on-disk records of a .yalm file as `struct` formats, for the tests
that read or damage files byte by byte (written here, independently of the
module's own code)."""

import struct

HEADER = struct.Struct("<IHH16sQIIII")
KEY_REF = struct.Struct("<I16sIQ")  # the last field: the metadata block's length
METADATA_HEADER = struct.Struct("<IHHQI")  # magic, version, reserved, payload length, payload CRC-32
RG_HEADER = struct.Struct("<IIQQHH")
CHUNK_PREFIX = struct.Struct("<HQ")  # column, byte length
CHUNK_CODING = struct.Struct("<BQ")  # coding flags, decoded length (version 2 files)
RUN_PREFIX = struct.Struct("<HI")  # column, pages
PAGE_HEADER = struct.Struct("<III")  # page, rows, width
MANIFEST_ENTRY = struct.Struct("<IIH1088s12s")
OFFSET_ENTRY = struct.Struct("<IIQQQ")
STAT_ENTRY = struct.Struct("<IHBB8s8s")
FOOTER = struct.Struct("<IIQQIHIIH")
U32 = struct.Struct("<I")
TAG_BYTES = 16  # the AES-GCM tag after each encrypted value
SCHEMA_OFFSET = HEADER.size  # the schema block follows the header
UUID = slice(8, 24)  # the file UUID within the header
