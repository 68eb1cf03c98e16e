"""Quick start: the whole tour of yalm, from a pandas DataFrame and back.

1. Create an ML-KEM-768 key pair and a key ID.
2. Write a DataFrame of 1,000,000 customers with yalm.write_table: ten row
   groups of 100,000 rows; the `ssn` column is encrypted, the others are
   stored in the clear.
3. Reopen the file and query it: the clear columns without any key, one
   customer by id (only that row's ssn is decrypted), then the whole table
   as a DataFrame.

Usage: python examples/quickstart.py [output.yalm]
Without an argument the file goes to a temporary directory that is removed
at the end. Needs pandas (pip install 'yalm-pqc[pandas]').
"""

import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import yalm

ROWS = 1_000_000
STATES = np.array(["CA", "NY", "TX", "FL", "WA", "IL", "PA", "OH", "GA", "NC"])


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


def make_customers(n, seed=42):
    """n rows of customer data."""
    rng = np.random.default_rng(seed)
    ids = np.arange(n, dtype="int32")
    return pd.DataFrame(
        {
            "id": ids,
            "state": STATES[rng.integers(0, len(STATES), n)],
            "amount": np.round(rng.uniform(5, 5000, n), 2),
            "ssn": [f"{a:03d}-{b:02d}-{i % 10000:04d}" for a, b, i in
                    zip(rng.integers(0, 1000, n), rng.integers(0, 100, n), ids)],
        }
    )


def main(path):
    print(yalm.__doc__)
    print()

    print("1. Keys")
    with Timer("keygen + key id"):
        public_key, secret_key = yalm.keygen()
        key_id = yalm.generate_key_id()
    print(f"  public key {len(public_key)} bytes, secret key {len(secret_key)} bytes, key id {key_id.hex()}")
    print()

    customers = make_customers(ROWS)
    print(f"2. Write a DataFrame of {ROWS:,} rows to {path}")
    print(f"  dtypes: {dict(customers.dtypes.astype(str))}")
    with Timer("write_table") as write_time:
        yalm.write_table(path, customers, pqc_columns=["ssn"], public_key=public_key, key_id=key_id)
    size = os.path.getsize(path)
    print(f"  {ROWS:,} rows, {size / 1e6:.1f} MB, {ROWS / write_time.seconds:,.0f} rows/s")
    print()

    print("3. Read it back")
    with yalm.Reader(path) as reader:
        print(f"  {reader!r}")
        print(f"  row groups: {[g['rows'] for g in reader.info()['row_groups']]}")

        with Timer("to_pandas(columns=['id', 'state', 'amount']) without a key") as clear_time:
            clear = reader.to_pandas(columns=["id", "state", "amount"])
        print(f"  -> {len(clear):,} rows, {ROWS / clear_time.seconds:,.0f} rows/s, "
              f"mean amount {clear['amount'].mean():.2f}")

        reader.set_secret_key(secret_key)
        wanted = 123_456
        with Timer(f"to_pandas(where={{'id': {wanted}}})"):
            one = reader.to_pandas(where={"id": wanted})
        print("  -> " + one.to_string(index=False).replace("\n", "\n     "))
        assert one["ssn"].tolist() == [customers["ssn"][wanted]], "the decrypted ssn does not match what was written"

        with Timer("to_pandas() of every row") as full_time:
            everything = reader.to_pandas()
        print(f"  -> {len(everything):,} rows, dtypes {dict(everything.dtypes.astype(str))}, "
              f"{ROWS / full_time.seconds:,.0f} rows/s")
        pd.testing.assert_frame_equal(everything, customers)
    print("  the DataFrame read back equals the one written")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(os.path.join(tmp, "customers.yalm"))
