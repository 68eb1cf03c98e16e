"""An independent reader of .yalm files, built only on `struct`, `zlib`,
kyber-py (ML-KEM-768) and `cryptography` (HKDF-SHA-256, AES-256-GCM).

It checks files written by yalm.Writer byte by byte and decrypts every value
itself, and it shows the interplay the other way round: yalm encapsulates
against kyber-py keys, decapsulates with kyber-py secret keys, and reads
pages whose KEM ciphertext came from kyber-py and whose slots were encrypted
here.
"""

import datetime
import decimal
import json
import random
import struct
import zlib

import pytest
import zstandard
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from kyber_py.ml_kem import ML_KEM_768

import yalm
from layout import (CHUNK_CODING, CHUNK_PREFIX, FOOTER, HEADER, KEY_REF, MANIFEST_ENTRY, METADATA_HEADER,
                    OFFSET_ENTRY, PAGE_HEADER, RG_HEADER, RUN_PREFIX, STAT_ENTRY, TAG_BYTES, U32)

ROWS_PER_PAGE = 4096
TAG = TAG_BYTES

# Section 1 value encodings by type code.
FIXED = {1: "<i", 2: "<q", 3: "<f", 4: "<d", 6: "<i"}
STRING = 5
# Version 2: the flags of a chunk's coding byte and of a block's.
BLOCKS, BOUNDS = 0x10, 0x20
COMPRESSED, SHUFFLED, DICTIONARY, DECIMAL, DELTA = 0x01, 0x02, 0x04, 0x08, 0x10


def page_key(shared_secret, uuid, rg, page, col):
    info = uuid[:4] + struct.pack("<IIH", rg, page, col)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(shared_secret)


def value_iv(uuid, page, row_in_page, col):
    return uuid[:4] + struct.pack("<IHH", page, row_in_page, col)


# Page mode (is_pqc 2): a page's sealed message has this IV row and this
# additional data (the whole file UUID, row group, page, column, rows, mode).
SEALED_PAGE_IV_ROW = 0xFFFE
PAGE_MODE = 2


def sealed_page_aad(uuid, rg, page, col, rows):
    return uuid + struct.pack("<IIHIB", rg, page, col, rows, PAGE_MODE)


def unpack_sealed_page(plain, rows, width):
    """A page-mode plaintext: u8 coding (0 packed, 1 zstd frame), u32 packed
    length, then the packed bytes: the presence bitmap, the rows' u32
    lengths byte-shuffled, the values' bytes. Missing values are None."""
    coding, packed_len = struct.unpack_from("<BI", plain, 0)
    body = plain[5:]
    if coding == 1:
        packed = YalmFile._decode_frame(body, packed_len, True)
    else:
        assert coding == 0 and len(body) == packed_len
        packed = body
    bitmap_len = (rows + 7) // 8
    lengths = [v for (v,) in struct.iter_unpack("<I", YalmFile._unshuffle(packed[bitmap_len:bitmap_len + 4 * rows], 4))]
    at, values = bitmap_len + 4 * rows, []
    for r, n in enumerate(lengths):
        assert n <= width
        present = packed[r >> 3] >> (r & 7) & 1
        assert present or n == 0
        values.append(packed[at:at + n].decode() if present else None)
        at += n
    assert at == packed_len
    return values


def parse_schema(buf, pos):
    (count,) = struct.unpack_from("<H", buf, pos)
    pos += 2
    cols = []
    for _ in range(count):
        n = buf[pos]
        name = buf[pos + 1 : pos + 1 + n].decode()
        pos += 1 + n
        typ, pqc, width, nullable = struct.unpack_from("<BBIB", buf, pos)
        pos += 7
        assert width >= 1 or not pqc  # an encrypted column of slot width 0 is refused
        cols.append({"name": name, "type": typ, "pqc": bool(pqc), "width": width, "nullable": bool(nullable),
                     "mode": pqc})
    return cols, pos


class YalmFile:
    """The parsed file, with every layout rule checked on the way.

    With `skip_after_chunks`, the bytes between the last structural chunk
    and the padding before Section 2 are stepped over unread, as a reader
    of the layout before presence chunks does (they are kept in
    self.after_chunks by row group); otherwise there must be none. With
    `skip_before_footer`, so are the bytes between the statistics block and
    the footer, as a reader of the layout before signed files does (kept in
    self.before_footer); otherwise there must be none. With
    `skip_before_row_groups`, the key reference block's last field is not
    looked at and the bytes between that block and row group 0 are stepped
    over (kept in self.before_row_groups), as a reader of the layout before
    metadata blocks does; otherwise they must be the metadata block the
    field announces (parsed into self.metadata, None without one)."""

    def __init__(self, data, skip_after_chunks=False, skip_before_footer=False, known_majors=(1, 2),
                 skip_before_row_groups=False):
        self.data = data
        self.skip_after_chunks = skip_after_chunks
        self.after_chunks = []
        size = len(data)

        footer = FOOTER.unpack_from(data, size - FOOTER.size)
        (magic_end, self.stats_offset, self.offset_table_offset, self.manifest_offset,
         self.manifest_entry_count, self.pqc_column_count, pages_per_rg, checksum, _) = footer
        assert data[size - 40 : size - 36] == bytes.fromhex("59414C4D")
        assert magic_end == 0x4D4C4159
        zeroed = bytearray(data[size - 40 :])
        zeroed[34:38] = b"\0\0\0\0"
        assert checksum == zlib.crc32(bytes(zeroed))
        assert pages_per_rg == 25

        (magic, major, _minor, self.uuid, self.total_rows, self.row_group_count, self.schema_offset,
         self.footer_offset, reserved) = HEADER.unpack_from(data, 0)
        assert data[:4] == bytes.fromhex("4D4C4159") and magic == 0x59414C4D
        # known_majors=(1,) makes this a reader of the layout before
        # compressed chunks, which must refuse what it cannot read.
        if major not in known_majors:
            raise ValueError("Unsupported version")
        self.major = major
        assert reserved == 0 and self.schema_offset == 48

        self.columns, pos = parse_schema(data, self.schema_offset)
        self.schema_end = pos
        kr_magic, self.key_id, kem_alg, metadata_len = KEY_REF.unpack_from(data, pos)
        assert data[pos : pos + 4] == bytes.fromhex("5259454B")
        assert kr_magic == 0x4B455952 and kem_alg == 3
        head_end = pos + KEY_REF.size

        # Tail: offset table, manifest, statistics, footer, back to back.
        ot = self.offset_table_offset
        assert (self.manifest_offset - ot) % OFFSET_ENTRY.size == 0
        n_rg = (self.manifest_offset - ot) // OFFSET_ENTRY.size
        assert n_rg == self.row_group_count
        assert self.footer_offset == ot & 0xFFFFFFFF
        self.offsets = [OFFSET_ENTRY.unpack_from(data, ot + i * OFFSET_ENTRY.size) for i in range(n_rg)]
        if skip_before_row_groups:
            self.row_groups_start = self.offsets[0][2] if self.offsets else ot
            self.before_row_groups = data[head_end : self.row_groups_start]
        else:
            self.metadata = self._metadata_block(data, head_end, metadata_len)
            self.row_groups_start = head_end + metadata_len
        (m,) = U32.unpack_from(data, self.manifest_offset)
        assert m == self.manifest_entry_count
        base = self.manifest_offset + 4
        self.manifest = []
        for i in range(m):
            at = base + i * MANIFEST_ENTRY.size
            self.manifest.append((at,) + MANIFEST_ENTRY.unpack_from(data, at))
        stats_at = base + m * MANIFEST_ENTRY.size
        assert self.stats_offset == stats_at
        (n,) = U32.unpack_from(data, stats_at)
        self.stats = [STAT_ENTRY.unpack_from(data, stats_at + 4 + i * 24) for i in range(n)]
        assert stats_at + 4 + 24 * n <= size - 40
        self.before_footer = data[stats_at + 4 + 24 * n : size - 40]
        assert skip_before_footer or not self.before_footer

        self.structural = [i for i, c in enumerate(self.columns) if not c["pqc"]]
        self.pqc = [i for i, c in enumerate(self.columns) if c["pqc"]]
        assert self.pqc_column_count == len(self.pqc)
        assert n == n_rg * len(self.structural)
        assert [(s[0], s[1]) for s in self.stats] == [(rg, c) for rg in range(n_rg) for c in self.structural]

        self._walk_row_groups()

    def _walk_row_groups(self):
        data = self.data
        expected_start = self.row_groups_start
        self.values = {c["name"]: [] for c in self.columns}
        self.codecs = []  # the coding byte of each clear chunk, in file order (version 2)
        self.block_codings = set()  # (type, block coding) of the value blocks read
        self.block_bounds = None  # of the last chunk read, with BOUNDS
        self.checked_block_bounds = 0  # value blocks whose bounds were checked
        self.pages = []  # (rg, page, col, slots_offset, rows, width)
        total = 0
        for i, (rg_index, reserved, start, s1, s2) in enumerate(self.offsets):
            assert (rg_index, reserved, start) == (i, 0, expected_start)
            h_index, rows, h_s1, h_s2, padding, h_reserved = RG_HEADER.unpack_from(data, start)
            assert (h_index, h_s1, h_s2, h_reserved) == (i, start + 28, s2, 0) and s1 == start + 28
            assert s2 % 4096 == 0
            total += rows

            pos = s1
            for col in self.structural:
                c = self.columns[col]
                idx, byte_len = CHUNK_PREFIX.unpack_from(data, pos)
                assert idx == col
                chunk = data[pos + 10 : pos + 10 + byte_len]
                pos += 10 + byte_len
                if self.major == 2:
                    chunk = self._decode_coded(chunk, (rows + 7) // 8 if c["nullable"] else 0, c["type"], rows)
                    if self.block_bounds is not None:
                        self._check_block_bounds(c, chunk, rows)
                # A nullable column's chunk starts with its validity bitmap
                # (bit r & 7 of byte r >> 3 set: row r has a value).
                bitmap_len = (rows + 7) // 8 if c["nullable"] else 0
                values = self._decode_chunk(c["type"], chunk[bitmap_len:], rows)
                if c["nullable"]:
                    values = [v if chunk[r >> 3] >> (r & 7) & 1 else None for r, v in enumerate(values)]
                self.values[c["name"]] += values
            if self.skip_after_chunks:
                assert 0 <= padding < 4096 and padding <= s2 - pos
                self.after_chunks.append(data[pos : s2 - padding])
                pos = s2 - padding
            assert padding == s2 - pos and 0 <= padding < 4096
            assert data[pos:s2] == bytes(padding)

            pos = s2
            for col in self.pqc:
                width = self.columns[col]["width"]
                idx, page_count = RUN_PREFIX.unpack_from(data, pos)
                assert idx == col and page_count == (rows + ROWS_PER_PAGE - 1) // ROWS_PER_PAGE
                pos += RUN_PREFIX.size
                for p in range(page_count):
                    p_index, k, w = PAGE_HEADER.unpack_from(data, pos)
                    assert (p_index, k) == (p, min(rows - ROWS_PER_PAGE * p, ROWS_PER_PAGE))
                    if self.columns[col]["mode"] == PAGE_MODE:
                        # The third field is the sealed length; the tag follows.
                        assert self.major == 2 and w >= 5
                        self.pages.append((i, p, col, pos + PAGE_HEADER.size, k, w))
                        pos += PAGE_HEADER.size + w + TAG
                        continue
                    assert w == width
                    self.pages.append((i, p, col, pos + PAGE_HEADER.size, k, width))
                    pos += PAGE_HEADER.size + k * (width + TAG)
            expected_start = pos
        assert expected_start == self.offset_table_offset
        assert total == self.total_rows

        keys = [(e[1], e[2], e[3]) for e in self.manifest]
        assert keys == [(rg, p, col) for rg, p, col, *_ in self.pages]
        for e in self.manifest:
            assert e[5] == value_iv(self.uuid, e[2], 0, e[3])

    @staticmethod
    def _metadata_block(data, at, length):
        """The metadata block of `length` bytes at `at` (none when 0): its
        header, CRC-32 and canonical JSON payload checked."""
        if length == 0:
            return None
        magic, version, reserved, payload_len, crc = METADATA_HEADER.unpack_from(data, at)
        assert data[at : at + 4] == b"META" and magic == 0x4154454D
        assert (version, reserved, payload_len) == (1, 0, length - METADATA_HEADER.size)
        payload = data[at + METADATA_HEADER.size : at + length]
        assert len(payload) == payload_len and zlib.crc32(payload) == crc
        parsed = json.loads(payload.decode("utf-8"))
        assert payload == json.dumps(parsed, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
        assert parsed["writer"] == {"library": "yalm-pqc", "version": yalm.__version__}
        return parsed

    @staticmethod
    def _decode_frame(stored, size, exact):
        """One zstd frame that declares its content size (exactly `size`,
        or at most) and carries a checksum."""
        frame = zstandard.get_frame_parameters(stored)
        assert frame.has_checksum and frame.dict_id == 0
        assert frame.content_size == size if exact else frame.content_size <= size
        decoded = zstandard.ZstdDecompressor().decompress(stored)
        assert len(decoded) == frame.content_size
        return decoded

    @staticmethod
    def _unshuffle(values, width):
        n = len(values) // width
        return bytes(values[j * n + i] for i in range(n) for j in range(width))

    def _check_block_bounds(self, c, chunk, rows):
        """A value block's bounds are those of a row group's statistics
        over its rows (4096 a block): the first value that is not null
        starts both, a later one replaces the minimum if below it and the
        maximum if above it (a NaN never does); the bounds' bytes are the
        values' own, zero-padded to 8; all zero without a value, and for a
        bitmap block."""
        fmt = FIXED[c["type"]]
        width = struct.calcsize(fmt)
        bitmap_len = (rows + 7) // 8 if c["nullable"] else 0
        bounds, self.block_bounds = self.block_bounds, None
        bitmap_blocks = [b for b in bounds if b[0] == 0]
        assert all(b[1] == bytes(18) for b in bitmap_blocks)
        value_blocks = [b[1] for b in bounds if b[0] != 0]
        assert len(value_blocks) == (rows + ROWS_PER_PAGE - 1) // ROWS_PER_PAGE
        for k, raw in enumerate(value_blocks):
            lo = hi = None
            for r in range(k * ROWS_PER_PAGE, min(rows, (k + 1) * ROWS_PER_PAGE)):
                if bitmap_len and not chunk[r >> 3] >> (r & 7) & 1:
                    continue
                (v,) = struct.unpack_from(fmt, chunk, bitmap_len + r * width)
                if lo is None:
                    lo = hi = v
                    continue
                if v < lo:
                    lo = v
                if hi < v:
                    hi = v
            pad = bytes(8 - width)
            want = bytes(18) if lo is None else b"\x01\x01" + struct.pack(fmt, lo) + pad + struct.pack(fmt, hi) + pad
            assert raw == want, (c["name"], k)
            self.checked_block_bounds += 1

    def _decode_coded(self, chunk, bitmap_len, typ, rows):
        """A version-2 chunk body: a coding byte of flags, the decoded
        length, then the bytes stored as they are (0) or (BLOCKS, 0x10) a
        block index (u32 count, then per block u32 rows, decoded and stored
        lengths and a u8 block coding) with, for BOUNDS (0x20, fixed-width
        columns), 18 bytes of bounds per block after the entries, kept in
        block_bounds for _check_block_bounds; then each block's bytes:
        bitmap blocks of no rows first, then value blocks whose rows add up
        to the group's, each decoded by _decode_block."""
        coding, decoded_len = CHUNK_CODING.unpack_from(chunk, 0)
        stored = chunk[CHUNK_CODING.size :]
        self.codecs.append(coding)
        if coding == 0:
            assert len(stored) == decoded_len
            return stored
        width = struct.calcsize(FIXED[typ]) if typ in FIXED else 0
        assert coding == BLOCKS or (coding == BLOCKS | BOUNDS and width)
        (count,) = U32.unpack_from(stored, 0)
        entries = [struct.unpack_from("<3IB", stored, 4 + 13 * i) for i in range(count)]
        pos, decoded, row_sum = 4 + 13 * count, b"", 0
        if coding & BOUNDS:
            self.block_bounds = [(e[0], stored[pos + 18 * i : pos + 18 * (i + 1)]) for i, e in enumerate(entries)]
            pos += 18 * count
        for block_rows, block_len, stored_len, block_coding in entries:
            in_bitmap = len(decoded) < bitmap_len
            assert (block_rows == 0) == in_bitmap
            block = stored[pos : pos + stored_len]
            if in_bitmap:
                assert len(decoded) + block_len <= bitmap_len and block_coding in (0, COMPRESSED)
                block = self._decode_frame(block, 1 + block_len, True) if block_coding else block
                assert block[0] == 0  # the block's coding without COMPRESSED
                block = block[1:]
            else:
                assert not width or block_len == block_rows * width
                self.block_codings.add((typ, block_coding))
                block = self._decode_block(block, block_coding, typ, block_rows, block_len)
            assert len(block) == block_len
            decoded += block
            pos += stored_len
            row_sum += block_rows
        assert pos == len(stored) and len(decoded) == decoded_len and row_sum == rows
        return decoded

    def _decode_block(self, stored, coding, typ, m, decoded_len):
        """A value block of m rows: its content (the frame's if COMPRESSED),
        after a byte repeating its coding without COMPRESSED, is a dictionary (u32 d, u8 code width, d entries, m codes), or an
        array of fixed-width items (DECIMAL: after a scale byte k, 8-byte
        integers x, each value x / 10^k) that may be byte-shuffled and
        delta-coded (zigzag of each difference from the one before), or a
        string block's lengths, byte-shuffled, then their bytes."""
        width = struct.calcsize(FIXED[typ]) if typ in FIXED else 0
        if coding & DICTIONARY:
            assert coding & ~COMPRESSED == DICTIONARY
            limit, exact = 5 + decoded_len + 4 * m, False
        elif coding & DECIMAL:
            assert typ in (3, 4)
            limit, exact = 1 + 8 * m, True
        else:
            limit, exact = decoded_len, True
        limit += 1  # the content starts with the block's coding without COMPRESSED
        if coding & COMPRESSED:
            content = self._decode_frame(stored, limit, exact)
        else:
            content = stored
            assert len(content) == limit if exact else len(content) <= limit
        assert content[0] == coding & ~COMPRESSED
        content = content[1:]
        if coding & DICTIONARY:
            d, code_width = struct.unpack_from("<IB", content, 0)
            assert 1 <= d <= m and code_width in (1, 2, 4)
            entries, at = [], 5
            for _ in range(d):
                n = width or 4 + U32.unpack_from(content, at)[0]
                entries.append(content[at : at + n])
                at += n
            assert len(content) - at == m * code_width
            codes = [int.from_bytes(content[at + i * code_width : at + (i + 1) * code_width], "little") for i in range(m)]
            return b"".join(entries[c] for c in codes)
        if not width:
            assert not coding & (SHUFFLED | DELTA | DECIMAL)
            lengths = [v for (v,) in struct.iter_unpack("<I", self._unshuffle(content[: 4 * m], 4))]
            strings, at, cells = content[4 * m :], 0, b""
            assert sum(lengths) == len(strings)
            for n in lengths:
                cells += U32.pack(n) + strings[at : at + n]
                at += n
            return cells
        items, item = (content[1:], 8) if coding & DECIMAL else (content, width)
        if coding & SHUFFLED:
            items = self._unshuffle(items, item)
        ints = [int.from_bytes(items[i * item : (i + 1) * item], "little") for i in range(m)]
        if coding & DELTA:
            assert typ not in (3, 4) or coding & DECIMAL
            mod, prev = 1 << (8 * item), 0
            for i, z in enumerate(ints):
                prev = (prev + ((z >> 1) ^ -(z & 1))) % mod
                ints[i] = prev
        if not coding & DECIMAL:
            return b"".join(v.to_bytes(item, "little") for v in ints)
        k = content[0]
        assert k <= 9
        out = b""
        for v in ints:
            x = v - (1 << 64) if v >= 1 << 63 else v
            assert abs(x) <= 1 << 53
            out += struct.pack(FIXED[typ], float(x) / float(10**k))
        return out

    @staticmethod
    def _decode_chunk(typ, chunk, rows):
        if typ in FIXED:
            fmt = FIXED[typ]
            assert len(chunk) == rows * struct.calcsize(fmt)
            return [v for (v,) in struct.iter_unpack(fmt, chunk)]
        assert typ == STRING
        out, pos = [], 0
        while pos < len(chunk):
            (n,) = U32.unpack_from(chunk, pos)
            out.append(chunk[pos + 4 : pos + 4 + n].decode())
            pos += 4 + n
        assert pos == len(chunk) and len(out) == rows
        return out

    def manifest_entry(self, rg, page, col):
        (entry,) = [e for e in self.manifest if e[1:4] == (rg, page, col)]
        return entry

    def decrypt_all(self, secret_key):
        """Every PQC value, decapsulated and decrypted here; also fills
        self.plain_slots with each page's padded plaintexts."""
        self.plain_slots = {}
        for rg, p, col, at, rows, width in self.pages:
            kem_ct = self.manifest_entry(rg, p, col)[4]
            key = AESGCM(page_key(ML_KEM_768.decaps(secret_key, kem_ct), self.uuid, rg, p, col))
            if self.columns[col]["mode"] == PAGE_MODE:
                sealed = self.data[at:at + width + TAG]
                plain = key.decrypt(value_iv(self.uuid, p, SEALED_PAGE_IV_ROW, col), sealed,
                                    sealed_page_aad(self.uuid, rg, p, col, rows))
                self.values[self.columns[col]["name"]] += unpack_sealed_page(plain, rows, self.columns[col]["width"])
                continue
            slots = []
            for j in range(rows):
                slot = self.data[at + j * (width + TAG) : at + (j + 1) * (width + TAG)]
                slots.append(key.decrypt(value_iv(self.uuid, p, j, col), slot, None))
            self.plain_slots[(rg, p, col)] = slots
            self.values[self.columns[col]["name"]] += [s.rstrip(b"\0").decode() for s in slots]
        return self.values


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


NAMES = ["id", "ssn", "big", "ratio", "note", "score", "day", "state"]
TYPES = ["int32", "string", "int64", "float32", "string", "float64", "date32", "string"]
PQC = ["ssn", "note"]


def batch(n, start):
    ssn = [f"{i:09d}" for i in range(start, start + n)]
    # Empty, multi-byte UTF-8, exactly the slot width, one byte short of it.
    special = ["", "caf\u00e9 \u2713", "y" * 256, "z" * 255]
    ssn[: len(special)] = special[:n]
    return {
        "id": list(range(start, start + n)),
        "ssn": ssn,
        "big": [(i - start) * 3_000_000_000 - 2**62 for i in range(start, start + n)],
        "ratio": [i / 10 for i in range(start, start + n)],
        "note": [f"note {i} " + "\u00e9" * (i % 5) for i in range(start, start + n)],
        "score": [i * 1.25 - 1e300 * (i % 2) for i in range(start, start + n)],
        "day": [19000 + i for i in range(start, start + n)],
        "state": ["CA", "NY", "", "TX"][: min(n, 4)] + ["WA"] * max(0, n - 4),
    }


def write_mixed(path, public_key, batches, key_id=None, **options):
    key_id = key_id or yalm.generate_key_id()
    w = yalm.Writer(str(path), NAMES, TYPES, PQC, public_key, key_id, **options)
    expected = {name: [] for name in NAMES}
    for n, start in batches:
        b = batch(n, start)
        w.write_batch(b, n)
        for name in NAMES:
            expected[name] += b[name]
    w.close()
    return expected, key_id


def as_stored(expected):
    out = dict(expected)
    out["ratio"] = [f32(x) for x in expected["ratio"]]
    return out


def by_name(values):
    return {k: values[k] for k in sorted(values)}


# Three row groups: two pages per PQC column (4097 rows), an empty group,
# and a small one.
BATCHES = [(4097, 0), (0, 4097), (5, 4097)]


@pytest.fixture(scope="module")
def written(tmp_path_factory, key_pair):
    path = tmp_path_factory.mktemp("oracle") / "mixed.yalm"
    expected, key_id = write_mixed(path, key_pair[0], BATCHES)
    return path, expected, key_id


def test_oracle_reads_what_yalm_wrote(written, key_pair):
    path, expected, key_id = written
    f = YalmFile(path.read_bytes())
    assert f.key_id == key_id
    assert f.total_rows == 4102 and f.row_group_count == 3
    assert [(rg, p, col, rows) for rg, p, col, _, rows, _ in f.pages] == [
        (0, 0, 1, 4096), (0, 1, 1, 1), (0, 0, 4, 4096), (0, 1, 4, 1),
        (2, 0, 1, 5), (2, 0, 4, 5),
    ]
    assert [c["name"] for c in f.columns] == NAMES
    assert [c["width"] for c in f.columns] == [256 if n in PQC else 0 for n in NAMES]
    assert [c["type"] for c in f.columns] == [1, 5, 2, 3, 5, 4, 6, 5]

    assert f.decrypt_all(key_pair[1]) == as_stored(expected)
    # Every slot is the value zero-padded to its full width.
    first_page = f.plain_slots[(0, 0, 1)]
    assert first_page[0] == bytes(256)
    assert first_page[1] == "caf\u00e9 \u2713".encode().ljust(256, b"\0")
    assert first_page[2] == b"y" * 256

    # Statistics of the id column: minimum and maximum per row group.
    id_stats = [s for s in f.stats if s[1] == 0]
    assert [(s[2], s[3]) for s in id_stats] == [(1, 1), (0, 0), (1, 1)]
    assert struct.unpack("<ii", id_stats[0][4][:4] + id_stats[0][5][:4]) == (0, 4096)
    assert id_stats[0][4][4:] == bytes(4) and id_stats[1][4:] == (bytes(8), bytes(8))
    assert all(s[2:] == (0, 0, bytes(8), bytes(8)) for s in f.stats if s[1] == 7)

    # And yalm's own reader agrees with the oracle.
    r = yalm.Reader(str(path))
    r.set_secret_key(key_pair[1])
    assert r.query() == by_name(as_stored(expected))


def test_oracle_reads_compressed_files_that_a_version_1_reader_refuses(written, tmp_path, key_pair):
    path = tmp_path / "compressed.yalm"
    expected, _ = write_mixed(path, key_pair[0], BATCHES, compression="zstd")
    data = path.read_bytes()
    with pytest.raises(ValueError, match="^Unsupported version$"):
        YalmFile(data, known_majors=(1,))
    f = YalmFile(data)
    assert f.major == 2
    # The 4097-row group is coded in blocks of a page, with each block's
    # bounds (strings without); the 5-row one is smaller stored.
    assert {0, BLOCKS, BLOCKS | BOUNDS} <= set(f.codecs)
    assert f.checked_block_bounds > 0
    assert f.decrypt_all(key_pair[1]) == as_stored(expected)
    # The statistics are those of the same rows written uncompressed.
    assert f.stats == YalmFile(written[0].read_bytes()).stats
    assert len(data) < written[0].stat().st_size


def test_oracle_reads_the_metadata_block_that_an_earlier_reader_steps_over(tmp_path, key_pair):
    path = tmp_path / "metadata.yalm"
    user = {"owner": "ops", "n": [1, 2.5, None], "\u00e9": {"nested": True}}
    expected, _ = write_mixed(path, key_pair[0], BATCHES, metadata=user)
    data = path.read_bytes()
    f = YalmFile(data)
    assert f.metadata == {"user": user, "writer": {"library": "yalm-pqc", "version": yalm.__version__}}
    assert f.decrypt_all(key_pair[1]) == as_stored(expected)
    # A reader of the layout before the block finds the row groups through
    # the offset table and reads the same values.
    earlier = YalmFile(data, skip_before_row_groups=True)
    assert earlier.before_row_groups[:4] == b"META" and earlier.row_groups_start == f.row_groups_start
    assert earlier.decrypt_all(key_pair[1]) == as_stored(expected)
    r = yalm.Reader(str(path))
    assert r.metadata.user == user and r.info()["sizes"]["metadata"] == len(earlier.before_row_groups)


def test_layout_of_the_three_row_example(example_file, key_pair):
    with open(example_file, "rb") as file:
        data = file.read()
    f = YalmFile(data)
    assert len(data) == 6168
    assert (f.schema_end, f.row_groups_start) == (84, 116)
    assert f.offsets == [(0, 0, 116, 144, 4096)]
    assert RG_HEADER.unpack_from(data, 116) == (0, 3, 144, 4096, 3902, 0)
    assert CHUNK_PREFIX.unpack_from(data, 144) == (0, 12) and CHUNK_PREFIX.unpack_from(data, 166) == (1, 18)
    assert RUN_PREFIX.unpack_from(data, 4096) == (2, 1)
    assert PAGE_HEADER.unpack_from(data, 4102) == (0, 3, 256)
    assert (f.offset_table_offset, f.manifest_offset, f.stats_offset) == (4930, 4962, 6076)
    assert (f.total_rows, f.row_group_count, f.footer_offset) == (3, 1, 4930)
    assert (f.manifest_entry_count, f.pqc_column_count) == (1, 1)
    assert f.decrypt_all(key_pair[1]) == {"id": [1, 2, 3], "state": ["CA", "NY", "TX"], "ssn": ["111", "222", "333"]}


def test_yalm_encapsulates_against_kyber_keys(tmp_path):
    ek, dk = ML_KEM_768.keygen()
    path = tmp_path / "kyber_keys.yalm"
    expected, _ = write_mixed(path, ek, [(5, 100)])
    stored = as_stored(expected)
    assert YalmFile(path.read_bytes()).decrypt_all(dk) == stored
    r = yalm.Reader(str(path))
    r.set_secret_key(dk)
    assert r.query() == by_name(stored)


def test_yalm_decapsulates_kyber_ciphertexts(tmp_path, key_pair):
    """Replace every page's KEM ciphertext with one made by kyber-py against
    yalm's public key, and re-encrypt the page's slots here under the page
    key that follows from it, with new values. yalm must read the new values."""
    pk, sk = key_pair
    path = tmp_path / "kyber_ct.yalm"
    expected, _ = write_mixed(path, pk, [(4097, 0)])
    data = bytearray(path.read_bytes())
    f = YalmFile(bytes(data))

    replaced = {"ssn": [], "note": []}
    for rg, p, col, at, rows, width in f.pages:
        shared_secret, kem_ct = ML_KEM_768.encaps(pk)
        entry_at = f.manifest_entry(rg, p, col)[0]
        data[entry_at + 10 : entry_at + 10 + 1088] = kem_ct
        key = AESGCM(page_key(shared_secret, f.uuid, rg, p, col))
        name = f.columns[col]["name"]
        for j in range(rows):
            value = f"{name}:{rg}/{p}/{j}".encode()
            slot = key.encrypt(value_iv(f.uuid, p, j, col), value.ljust(width, b"\0"), None)
            data[at + j * (width + TAG) : at + (j + 1) * (width + TAG)] = slot
            replaced[name].append(value.decode())
    path.write_bytes(bytes(data))

    r = yalm.Reader(str(path))
    r.set_secret_key(sk)
    got = r.query()
    assert got["ssn"] == replaced["ssn"] and got["note"] == replaced["note"]
    assert got["id"] == expected["id"]
    # The oracle agrees that the new ciphertexts decapsulate with yalm's key.
    assert YalmFile(bytes(data)).decrypt_all(sk)["note"] == replaced["note"]


def test_kyber_and_key_pair_interoperate_directly(key_pair):
    """Without any file: kyber-py encapsulates to a yalm public key and
    decapsulates with the matching yalm secret key."""
    pk, sk = key_pair
    shared_secret, kem_ct = ML_KEM_768.encaps(pk)
    assert len(kem_ct) == 1088
    assert ML_KEM_768.decaps(sk, kem_ct) == shared_secret


# ---------------------------------------------------------------------------
# Datasets: the names of partition directories, decoded as the format
# describes them
# ---------------------------------------------------------------------------

NULL_PARTITION = "__HIVE_DEFAULT_PARTITION__"
UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def percent_encode(text):
    encoded = "".join(chr(b) if b in UNRESERVED else f"%{b:02X}" for b in text.encode())
    return "%5F" + encoded[1:] if encoded == NULL_PARTITION else encoded


def percent_decode(text):
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "%":
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            out += text[i].encode()
            i += 1
    return out.decode("utf-8")


def oracle_partitions(relative_path):
    pairs = []
    for component in relative_path.split("/")[:-1]:
        if "=" in component:
            key, value = component.split("=", 1)
            pairs.append((percent_decode(key), None if value == NULL_PARTITION else percent_decode(value)))
    return pairs


def oracle_type(values):
    import datetime
    import re

    present = [v for v in values if v is not None]
    if present and all(re.fullmatch(r"[+-]?[0-9]+", v) for v in present):
        for name, bits in (("int32", 32), ("int64", 64)):
            if all(-(2 ** (bits - 1)) <= int(v) < 2 ** (bits - 1) for v in present):
                return name
    try:
        if present and all(re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", v) and datetime.date.fromisoformat(v)
                           for v in present):
            return "date32"
    except ValueError:
        pass
    return "string"


def test_oracle_decodes_the_partition_directories_yalm_wrote(tmp_path, key_pair, key_id):
    import datetime
    import os

    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    pytest.importorskip("fsspec")
    texts = ["a/b", "..", "x=y", "sp ace", "ünï", "", NULL_PARTITION, "%41", "\0", None]
    n = len(texts)
    frame = pd.DataFrame({"t": pd.Series(texts, dtype=object), "big": [2**40 * (i % 2) - i for i in range(n)],
                          "day": [datetime.date(2024, 2, 29) - datetime.timedelta(days=i) for i in range(n)],
                          "id": list(range(n))})
    base = tmp_path / "ds"
    yalm.write_dataset(base, frame, [], public_key=key_pair[0], key_id=key_id, partition_cols=["t", "big", "day"])
    paths = sorted(os.path.relpath(os.path.join(d, f), base).replace(os.sep, "/")
                   for d, _, files in os.walk(base) for f in files)
    decoded = [oracle_partitions(p) for p in paths]
    for (t, big, day), path in zip([(d[0][1], d[1][1], d[2][1]) for d in decoded], paths):
        assert path.startswith(f"t={NULL_PARTITION if t is None else percent_encode(t)}/big={big}/day={day}/")
    got = yalm.read_arrow(base)
    columns = {k: [d[i][1] for d in decoded] for i, k in enumerate(["t", "big", "day"])}
    assert [got.schema.field(k).type for k in columns] == [
        {"int32": pa.int32(), "int64": pa.int64(), "date32": pa.date32(), "string": pa.string()}[oracle_type(v)]
        for v in columns.values()]
    assert got.column("t").to_pylist() == columns["t"]
    assert got.column("big").to_pylist() == [int(v) for v in columns["big"]]
    assert got.column("day").to_pylist() == [datetime.date.fromisoformat(v) for v in columns["day"]]


# --- logical types, decoded from the stored values as docs/FORMAT.md says ---

TICKS = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
EPOCH_DAY = datetime.date(1970, 1, 1)
EPOCH = datetime.datetime(1970, 1, 1)


def _unit(type_name):
    return type_name[type_name.index("[") + 1:].split(",")[0].rstrip("]")


def _scale(type_name):
    return int(type_name.rstrip(")").split(", ")[1])


def _from_ticks(ticks, unit):
    """A tick count as microseconds (the finest unit datetime holds)."""
    return datetime.timedelta(microseconds=ticks * 10**6 // TICKS[unit])


def decode_stored(type_name, value):
    """A clear column's stored value as the value of its logical type."""
    if value is None:
        return None
    if type_name == "bool":
        return value != 0
    if type_name.startswith("timestamp["):
        moment = EPOCH + _from_ticks(value, _unit(type_name))
        return moment.replace(tzinfo=datetime.timezone.utc) if ", tz=" in type_name else moment
    if type_name.startswith(("time32[", "time64[")):
        return (EPOCH + _from_ticks(value, _unit(type_name))).time()
    if type_name.startswith("duration["):
        return _from_ticks(value, _unit(type_name))
    if type_name == "date64[ms]":
        return EPOCH_DAY + datetime.timedelta(days=value)
    if type_name.startswith("decimal"):
        return decimal.Decimal(value).scaleb(-_scale(type_name)) if isinstance(value, int) else decimal.Decimal(value)
    if "binary" in type_name:
        return bytes.fromhex(value)
    return value


def decode_text(type_name, text):
    """An encrypted column's canonical text as the value of its type."""
    if text is None:
        return None
    if type_name in ("bool",):
        return {"true": True, "false": False}[text]
    if type_name in ("halffloat", "float", "double"):
        return float(text)
    if type_name in ("date32[day]", "date64[ms]"):
        return datetime.date.fromisoformat(text)
    if type_name.startswith("timestamp["):
        moment = datetime.datetime.fromisoformat(text.rstrip("Z")[:26])
        return moment.replace(tzinfo=datetime.timezone.utc) if text.endswith("Z") else moment
    if type_name.startswith(("time32[", "time64[")):
        return datetime.time.fromisoformat(text[:15])
    if type_name.startswith("duration["):
        return _from_ticks(int(text), _unit(type_name))
    if type_name.startswith("decimal"):
        assert len(text.partition(".")[2]) == _scale(type_name)
        return decimal.Decimal(text)
    if "binary" in type_name:
        return bytes.fromhex(text)
    if type_name.startswith(("int", "uint")):
        return int(text)
    return text


def test_oracle_decodes_logical_types(tmp_path, key_pair):
    pa = pytest.importorskip("pyarrow")
    utc = datetime.timezone.utc
    columns = {
        "flag": pa.array([True, None, False]),
        "u16": pa.array([0, 65535, None], pa.uint16()),
        "when": pa.array([datetime.datetime(2013, 1, 1, 10, 0, 0, 5, tzinfo=utc), None,
                          datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=utc)], pa.timestamp("us", "UTC")),
        "clock": pa.array([datetime.time(1, 2, 3, 4000), None, datetime.time(0)], pa.time32("ms")),
        "took": pa.array([datetime.timedelta(seconds=-1), None, datetime.timedelta(0)], pa.duration("ms")),
        "price": pa.array([decimal.Decimal("-0.05"), None, decimal.Decimal("12.50")], pa.decimal128(5, 2)),
        "huge": pa.array([decimal.Decimal("1" * 25 + ".5"), None, decimal.Decimal("0.0")], pa.decimal128(30, 1)),
        "blob": pa.array([b"\x00\xff", None, b""], pa.binary()),
        "day": pa.array([datetime.date(2020, 2, 29), None, datetime.date(1, 1, 1)], pa.date64()),
        "ratio": pa.array([0.1, None, float("inf")], pa.float64()),
    }
    table = pa.table(columns)
    for encrypted in ([], ["flag", "u16", "when", "clock", "took", "price", "huge", "blob", "day", "ratio"]):
        path = tmp_path / "logical.yalm"
        yalm.write_table(str(path), table, encrypted, public_key=key_pair[0], key_id=yalm.generate_key_id(),
                         pqc_width="auto")
        # Missing values of encrypted columns are told by presence chunks,
        # stepped over here: only the rows with a value are compared.
        f = YalmFile(path.read_bytes(), skip_after_chunks=True)
        stored = f.decrypt_all(key_pair[1])
        entries = f.metadata["columns"]
        for name, array in columns.items():
            entry = entries.get(name)
            if entry is None:  # a stored type
                assert name == "ratio" and not encrypted and stored[name] == array.to_pylist()
                continue
            decode = decode_text if name in encrypted else decode_stored
            want = array.to_pylist()
            present = [i for i, v in enumerate(want) if v is not None]
            assert [decode(entry["type"], stored[name][i]) for i in present] == [want[i] for i in present], name


# Columns made for each block coding the writer chooses: a dictionary
# (few distinct strings, floats holding few values), decimal-scaled floats
# (two decimals, nullable), deltas of sorted integers, shuffled integers,
# floats that are not short decimals (0.1 + 0.2, -0.0, NaN) and distinct
# strings as they are.
CODEC_NAMES = ["state", "few", "price", "opt_price", "seq", "noise", "ratio", "words", "ts"]
CODEC_TYPES = ["string", "float64", "float64", "float32", "int64", "int32", "float64", "string", "date32"]


def codec_batch(n, start):
    rnd = random.Random(start)
    rows = range(start, start + n)
    return {
        "state": [rnd.choice(["CA", "NY", "TX", "WA"]) for _ in rows],
        "few": [rnd.choice([0.5, 1e300, -2.0]) for _ in rows],
        "price": [round(rnd.uniform(1, 10_000), 2) for _ in rows],
        "opt_price": [None if i % 5 == 0 else f32(round(rnd.uniform(-50, 50), 1)) for i in rows],
        "seq": [1_000_000_000_000 + 7 * i + rnd.randrange(3) for i in rows],
        "noise": [rnd.randrange(-2**31, 2**31) for _ in rows],
        "ratio": [[0.1 + 0.2, -0.0, float("nan"), rnd.random()][i % 4] for i in rows],
        "words": [f"w{rnd.randrange(10**9)}" for _ in rows],
        "ts": [18000 + i // 100 for i in rows],
    }


def test_oracle_decodes_every_block_coding(tmp_path, key_pair):
    path = tmp_path / "codecs.yalm"
    batches = [(9000, 0), (300, 9000)]
    with yalm.Writer(str(path), CODEC_NAMES, CODEC_TYPES, [], key_pair[0], yalm.generate_key_id(),
                     nullable=["opt_price"], compression="zstd") as w:
        for n, start in batches:
            w.write_batch(codec_batch(n, start), n)
    f = YalmFile(path.read_bytes())
    kinds = {c & ~COMPRESSED for _, c in f.block_codings}
    assert {DICTIONARY, DECIMAL | SHUFFLED, DELTA | SHUFFLED, SHUFFLED, 0} <= kinds
    by_type = {}
    for typ, c in f.block_codings:
        by_type.setdefault(typ, set()).add(c & ~COMPRESSED)
    assert DECIMAL | SHUFFLED in by_type[3] and DICTIONARY in by_type[5] and DICTIONARY in by_type[4]
    expected = {name: [] for name in CODEC_NAMES}
    for n, start in batches:
        for name, values in codec_batch(n, start).items():
            expected[name] += values
    assert repr(f.values) == repr(expected)
    assert repr(by_name(yalm.Reader(str(path)).query())) == repr(by_name(expected))
