"""Batches whose encrypted columns are converted first and sealed while the
clear columns are converted (batches of a page or more): the file reads back
as written, errors are raised in schema order as before, and a refused batch
writes nothing."""

import threading

import pytest

import yalm
from messages import number_wrong_type

# Encrypted columns of widths 1, 256 (nullable) and 16 (the last column),
# between clear ones.
NAMES = ["id", "flag", "note", "ssn", "amount", "card"]
TYPES = ["int32", "string", "string", "string", "float64", "string"]
PQC = ["flag", "ssn", "card"]
WIDTHS = {"flag": 1, "ssn": 256, "card": 16}


def batch(first, rows):
    ids = range(first, first + rows)
    return {
        "id": list(ids),
        "flag": ["y" if i % 3 else "" for i in ids],
        "note": [f"n{i % 11}" for i in ids],
        "ssn": [None if i % 7 == 3 else chr(97 + i % 26) * (i % 257) for i in ids],
        "amount": [i / 4 for i in ids],
        "card": [f"{i:016d}" for i in ids],
    }


def open_writer(path, public_key, key_id, **options):
    return yalm.Writer(path, NAMES, TYPES, PQC, public_key, key_id, pqc_widths=WIDTHS, nullable=["ssn"],
                       **options)


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("rows", [3, 4096, 4097, 100_000])
def test_batches_read_back_as_written(path, public_key, key_id, open_reader, rows, compression):
    options = {"compression": compression} if compression else {}
    batches = [batch(0, rows), batch(rows, rows)]
    with open_writer(path, public_key, key_id, **options) as w:
        for b in batches:
            w.write_batch(b, rows)
    got = open_reader(path).query()
    assert got == {name: batches[0][name] + batches[1][name] for name in NAMES}


ROWS = 5000
LONG_SSN = "x" * 257
AMOUNT_NOT_A_NUMBER = number_wrong_type("amount", 4500, "float64", "str")
SSN_TOO_LONG = r"^Column 'ssn' row 4500 of the batch is 257 bytes \(at most 256 for an encrypted column\)$"
CARD_TOO_LONG = r"^Column 'card' row 4500 of the batch is 17 bytes \(at most 16 for an encrypted column\)$"


def bad(**changes):
    """A batch of ROWS rows with row 4500 of each named column replaced, or
    the column left out (None)."""
    b = batch(0, ROWS)
    for name, value in changes.items():
        if value is None:
            del b[name]
        else:
            b[name][4500] = value
    return b


@pytest.mark.parametrize(
    "columns, error, message",
    [
        (bad(id=1.5, ssn=LONG_SSN), TypeError, number_wrong_type("id", 4500, "int32", "float")),  # clear column before the encrypted one
        (bad(amount=1, ssn=LONG_SSN), RuntimeError, SSN_TOO_LONG),  # clear column after it
        (bad(note=7, card="9" * 17), TypeError, "^Column 'note' row 4500 of the batch must be str or bytes"),
        (bad(amount="1", card="9" * 17), TypeError, AMOUNT_NOT_A_NUMBER),
        (bad(card="9" * 17), RuntimeError, CARD_TOO_LONG),
        (bad(ssn=LONG_SSN, card="9" * 17), RuntimeError, SSN_TOO_LONG),
        (bad(flag="yy", ssn=LONG_SSN), RuntimeError, "^Column 'flag' row 4500 of the batch is 2 bytes"),
        (bad(note=None, card="9" * 17), RuntimeError, "^Missing column: note$"),
        (bad(ssn=None, note=7), TypeError, "^Column 'note' row 4500"),
        (bad(card=None, amount="1"), TypeError, AMOUNT_NOT_A_NUMBER),
        (bad(amount="1", ssn=None), RuntimeError, "^Missing column: ssn$"),
        (dict(bad(), card=["1"] * (ROWS - 1)), RuntimeError, f"^Column 'card' has {ROWS - 1} values but num_rows is {ROWS}$"),
        (dict(bad(amount="1"), card=["1"] * (ROWS - 1)), TypeError, AMOUNT_NOT_A_NUMBER),
    ],
)
def test_refused_batch_raises_in_schema_order_and_writes_nothing(path, public_key, key_id, open_reader, columns,
                                                                 error, message):
    good = [batch(0, ROWS), batch(ROWS, ROWS)]
    with open_writer(path, public_key, key_id, compression="zstd") as w:
        w.write_batch(good[0], ROWS)
        with pytest.raises(error, match=message):
            w.write_batch(columns, ROWS)
        w.write_batch(good[1], ROWS)
    r = open_reader(path)
    assert r.total_rows() == 2 * ROWS
    assert r.query() == {name: good[0][name] + good[1][name] for name in NAMES}


def test_batches_from_several_threads_at_once(path, public_key, key_id, open_reader):
    # A batch's pages are sealed for the row group it expects to be; another
    # thread's batch may take that place first.
    with open_writer(path, public_key, key_id) as w:
        def write(first):
            for k in range(4):
                w.write_batch(batch(first + k * ROWS, ROWS), ROWS)

        threads = [threading.Thread(target=write, args=(t * 4 * ROWS,)) for t in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    got = open_reader(path).query()
    order = sorted(range(len(got["id"])), key=got["id"].__getitem__)
    want = batch(0, 12 * ROWS)
    assert {name: [got[name][i] for i in order] for name in NAMES} == want
