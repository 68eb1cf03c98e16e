"""Files damaged in a way their own layout shows: each is refused with
"Corrupt file: ..." by every query that reads the damaged row group, instead
of returning invented or misplaced values."""

import struct

import pytest

import yalm
from layout import CHUNK_PREFIX, FOOTER, OFFSET_ENTRY, RG_HEADER, SCHEMA_OFFSET
from messages import CORRUPT_CHUNK, corrupt

FOOTER_BYTES = FOOTER.size

LENGTH = CORRUPT_CHUNK
ORDER = corrupt("Section 1 chunk out of column order")
CELLS = corrupt("string chunk does not hold one value per row")
TYPE = corrupt("unknown column type code")
TABLE = corrupt("row group offset entries out of order")
HEADER = corrupt("row group header does not match its offset entry")
OUT_OF_RANGE = corrupt("row group offset entry out of range")
ZERO_WIDTH = corrupt("encrypted column slot width is 0")


class Image:
    """A file's bytes with the offsets of its parts, for editing."""

    def __init__(self, at):
        self.at = at
        with open(at, "rb") as f:
            self.data = bytearray(f.read())
        info = yalm.Reader(at).info()
        self.groups = info["row_groups"]
        self.columns = info["columns"]
        self.tail = len(self.data) - FOOTER_BYTES - info["sizes"]["statistics"] - info["sizes"]["manifest"] \
            - info["sizes"]["offset_table"]

    def chunks(self, group):
        """[(file offset, byte length)] of the Section 1 chunks of `group`."""
        pos = self.groups[group]["offset"] + RG_HEADER.size
        out = []
        for c in self.columns:
            if c["encrypted"]:
                continue
            _, length = CHUNK_PREFIX.unpack_from(self.data, pos)
            out.append((pos, length))
            pos += CHUNK_PREFIX.size + length
        return out

    def schema_field(self, column, after_name):
        """Offset of a schema byte of `column`: 0 is its type, 1 is_pqc, 6 nullable."""
        pos = SCHEMA_OFFSET + 2
        for c in self.columns[:column]:
            pos += 8 + len(c["name"].encode())
        return pos + 1 + self.data[pos] + after_name

    def offset_entry(self, k):
        return self.tail + k * OFFSET_ENTRY.size

    def swap_row_groups(self, labels_follow_place, label_order=False):
        """Row groups 0 and 1 (the last two) swapped in place. Each keeps its
        label unless `labels_follow_place`; the offset table lists them in
        file order, or by label when `label_order`."""
        a, b = self.groups[0]["offset"], self.groups[1]["offset"]
        first, second = bytes(self.data[b:self.tail]), bytes(self.data[a:b])
        self.data[a:self.tail] = first + second
        old = [OFFSET_ENTRY.unpack_from(self.data, self.offset_entry(k)) for k in range(2)]
        moved = []  # in file order: group 1's bytes, then group 0's
        for place, (k, start) in enumerate([(1, a), (0, a + len(first))]):
            label, _, offset, s1, s2 = old[k]
            moved.append(OFFSET_ENTRY.pack(place if labels_follow_place else label, 0, start,
                                           s1 - offset + start, s2 - offset + start))
        if label_order and not labels_follow_place:
            moved.reverse()
        self.data[self.tail:self.tail + 2 * OFFSET_ENTRY.size] = b"".join(moved)

    def save(self):
        with open(self.at, "wb") as f:
            f.write(self.data)


@pytest.fixture
def two_groups(write_file):
    return write_file(["id", "name", "n", "ssn"], ["int32", "string", "int64", "string"], ["ssn"],
                      [{"id": [1, 2, 3], "name": ["a", "bb", ""], "n": [10, 20, 30], "ssn": ["s1", "s2", "s3"]},
                       {"id": [4, 5], "name": ["d", "e"], "n": [40, 50], "ssn": ["s4", "s5"]}])


def set_u64(img, offset, value):
    img.data[offset:offset + 8] = struct.pack("<Q", value)


def set_u16(img, offset, value):
    img.data[offset:offset + 2] = struct.pack("<H", value)


def swap_chunks(img):
    (id_at, _), (name_at, _), (n_at, _) = img.chunks(0)
    img.data[id_at:n_at] = img.data[name_at:n_at] + img.data[id_at:name_at]


def swap_labels(img):
    for k in range(2):
        img.data[img.offset_entry(k):img.offset_entry(k) + 4] = struct.pack("<I", 1 - k)


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda img: set_u64(img, img.chunks(0)[0][0] + 2, 11), LENGTH),  # id: 12 bytes for 3 rows
        (lambda img: set_u64(img, img.chunks(0)[0][0] + 2, 13), LENGTH),
        (lambda img: set_u64(img, img.chunks(0)[2][0] + 2, 16), LENGTH),  # n: two values of three
        (lambda img: set_u64(img, img.chunks(0)[1][0] + 2, img.chunks(0)[1][1] - 1), ORDER),  # name
        (lambda img: set_u16(img, img.chunks(0)[0][0], 2), ORDER),  # id's chunk names n
        (lambda img: set_u16(img, img.chunks(0)[2][0], 3), ORDER),  # n's chunk names ssn
        (swap_chunks, ORDER),
        (lambda img: img.data.__setitem__(img.schema_field(0, 6), 1), LENGTH),  # id nullable
        (lambda img: img.data.__setitem__(img.schema_field(1, 6), 1), CELLS),  # name nullable
        (lambda img: img.data.__setitem__(img.schema_field(0, 0), 2), LENGTH),  # id typed int64
        (lambda img: img.data.__setitem__(img.schema_field(1, 0), 9), TYPE),
        (lambda img: img.data.__setitem__(img.schema_field(3, 0), 0), TYPE),  # on the encrypted column
        # ssn's slot width 0: a column that could hold no value
        (lambda img: img.data.__setitem__(slice(img.schema_field(3, 2), img.schema_field(3, 6)), bytes(4)),
         ZERO_WIDTH),
        # the second string's length runs past the chunk
        (lambda img: img.data.__setitem__(img.chunks(0)[1][0] + CHUNK_PREFIX.size + 5, 9), CELLS),
        (lambda img: img.swap_row_groups(labels_follow_place=False), TABLE),
        (lambda img: img.swap_row_groups(labels_follow_place=True), HEADER),
        (swap_labels, TABLE),
    ],
    ids=["id-short", "id-long", "n-value-short", "name-short", "id-names-n", "n-names-ssn", "chunks-swapped",
         "id-nullable", "name-nullable", "id-int64", "type-9", "ssn-type-0", "ssn-width-0", "string-length",
         "groups-moved-labels-kept", "groups-moved-labels-follow", "labels-swapped"],
)
def test_damage_is_refused(two_groups, open_reader, damage, message):
    img = Image(two_groups)
    damage(img)
    img.save()
    if message in (TYPE, TABLE, ZERO_WIDTH):  # refused at open
        with pytest.raises(yalm.CorruptFileError, match=message) as caught:
            yalm.Reader(two_groups)
        assert caught.value.path == two_groups
        return
    r = open_reader(two_groups)
    for where in ({}, {"id": 2}):
        with pytest.raises(yalm.CorruptFileError, match=message) as caught:
            r.query(where=where)
        assert caught.value.path == two_groups
    with pytest.raises(yalm.CorruptFileError, match=message):
        r.to_pandas()


def test_filter_and_output_read_the_same_chunk(write_file, open_reader):
    # Chunks of `a` and `b` swapped: the filter on `a` read b's chunk (the
    # one naming `a`) while the output took the chunk at a's position, so
    # where={"a": 1} returned a row whose a is 10. Now the file is refused.
    at = write_file(["a", "b"], ["int32", "int32"], batches=[{"a": [1, 2], "b": [10, 1]}])
    assert open_reader(at).query(where={"a": 1}) == {"a": [1], "b": [10]}
    img = Image(at)
    (a_at, _), (b_at, end) = img.chunks(0)
    img.data[a_at:b_at + CHUNK_PREFIX.size + end] = img.data[b_at:b_at + CHUNK_PREFIX.size + end] + \
        img.data[a_at:b_at]
    img.save()
    with pytest.raises(RuntimeError, match=ORDER):
        open_reader(at).query(where={"a": 1})


def test_row_groups_moved_with_their_labels_no_longer_decrypt(two_groups, open_reader):
    # The attack: swap the row groups' bytes and keep each one's label in the
    # offset table, listed in file order or in label order; each encrypted
    # value came back at another row.
    original = Image(two_groups).data
    for label_order, message in [(False, TABLE), (True, OUT_OF_RANGE)]:
        img = Image(two_groups)
        img.swap_row_groups(labels_follow_place=False, label_order=label_order)
        img.save()
        with pytest.raises(RuntimeError, match=message):
            yalm.Reader(two_groups)
        img.data = original
        img.save()
    assert open_reader(two_groups).query(columns=["id", "ssn"]) == {"id": [1, 2, 3, 4, 5],
                                                                    "ssn": ["s1", "s2", "s3", "s4", "s5"]}
