"""Quick start: the whole tour of yalm.

1. Create an ML-KEM-768 key pair and a key ID.
2. Write a table of 1,000,000 customers in 10 batches of 100,000 rows; the
   `ssn` column is encrypted, the others are stored in the clear.
3. Reopen the file, give the reader the secret key, and query it: one
   customer by id (only that row's ssn is decrypted), then the whole table.

Usage: python examples/quickstart.py [output.yalm]
Without an argument the file goes to a temporary directory that is removed
at the end.
"""

import os
import random
import sys
import tempfile
import time

import yalm

ROWS = 1_000_000
BATCH = 100_000  # one row group per batch; at most yalm.ROWS_PER_RG
STATES = ["CA", "NY", "TX", "FL", "WA", "IL", "PA", "OH", "GA", "NC"]


class Timer:
    """Prints how long the block took."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start
        print(f"  {self.what}: {self.seconds * 1000:.0f} ms")


def make_batch(first_id, n, rnd):
    """n rows of customer data as a dict of column lists."""
    ids = list(range(first_id, first_id + n))
    return {
        "id": ids,
        "state": [rnd.choice(STATES) for _ in ids],
        "amount": [round(rnd.uniform(5, 5000), 2) for _ in ids],
        "ssn": [f"{rnd.randrange(1000):03d}-{rnd.randrange(100):02d}-{i % 10000:04d}" for i in ids],
    }


def main(path):
    print(yalm.__doc__)
    print()

    print("1. Keys")
    with Timer("keygen + key id"):
        public_key, secret_key = yalm.keygen()
        key_id = yalm.generate_key_id()
    print(f"  public key {len(public_key)} bytes, secret key {len(secret_key)} bytes, key id {key_id.hex()}")
    print()

    print(f"2. Write {ROWS:,} rows in batches of {BATCH:,} to {path}")
    rnd = random.Random(42)
    batches = [make_batch(first, BATCH, rnd) for first in range(0, ROWS, BATCH)]
    with Timer("write") as write_time:
        writer = yalm.Writer(
            path,
            column_names=["id", "state", "amount", "ssn"],
            column_types=["int32", "string", "float64", "string"],
            pqc_columns=["ssn"],
            public_key=public_key,
            key_id=key_id,
        )
        for batch in batches:
            writer.write_batch(batch, BATCH)
        writer.close()
    size = os.path.getsize(path)
    print(f"  {ROWS:,} rows, {size / 1e6:.1f} MB, {ROWS / write_time.seconds:,.0f} rows/s")
    print()

    print("3. Read it back")
    with Timer("open"):
        reader = yalm.Reader(path)
        reader.set_secret_key(secret_key)
    print(f"  total_rows() = {reader.total_rows():,}")
    print("  schema():")
    for column in reader.schema():
        print(f"    {column}")

    wanted = 123_456
    with Timer(f"query(where={{'id': {wanted}}})"):
        one = reader.query(where={"id": wanted})
    print(f"  -> {one}")
    expected_ssn = batches[wanted // BATCH]["ssn"][wanted % BATCH]
    assert one["ssn"] == [expected_ssn], "the decrypted ssn does not match what was written"

    with Timer("query() of every row") as full_time:
        everything = reader.query()
    print(f"  -> {len(everything['id']):,} rows, columns {list(everything)}, "
          f"{ROWS / full_time.seconds:,.0f} rows/s")
    print(f"  first row: { {name: values[0] for name, values in everything.items()} }")
    assert everything["ssn"][-1] == batches[-1]["ssn"][-1]


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(os.path.join(tmp, "customers.yalm"))
