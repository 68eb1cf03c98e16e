"""Reading signed files: the cost of opening a signed 1,000,000-row file
(id, ssn encrypted, amount) with and without its verify key, and of a
point query on a reader that verified the file (every block it reads
checked against its digest) against one that did not. Best of several
runs; the figures to compare are the ratios within one run.

    python bench/signed_reads.py WORKDIR [ROWS]
"""
import os
import sys
import time

import numpy as np
import pandas as pd

import yalm

ext = getattr(yalm, "yalm", yalm)
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
path = os.path.join(d, "signed.yalm")
pk, sk = yalm.keygen()
kid = yalm.generate_key_id()
vk, sgk = ext._mldsa_keygen()
n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
df = pd.DataFrame({"id": np.arange(n, dtype="int32"), "ssn": [f"{i:09d}" for i in range(n)],
                   "amount": np.arange(n) * 0.25})
yalm.write_table(path, df, ["ssn"], public_key=pk, key_id=kid, signing_key=sgk)
print("file bytes", os.path.getsize(path))



def best(f, k=7):
    ts = []
    for _ in range(k):
        t = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t)
    return min(ts)


def open_verified():
    yalm.Reader(path, verify_key=vk).close()


def open_plain():
    yalm.Reader(path).close()


def check_whole():
    with yalm.Reader(path, verify_key=vk) as r:
        r._check_every_block()


def point(verify):
    r = yalm.Reader(path, verify_key=vk) if verify else yalm.Reader(path)
    r.set_secret_key(sk)

    def q():
        r.query(filters=[("id", "==", n * 3 // 4)])

    q()
    t = best(q, 15)
    r.close()
    return t


open_p, open_v = best(open_plain), best(open_verified)
# A module from before block digests has no full check: its open read the
# whole file.
whole = best(check_whole, 3) if hasattr(yalm.Reader, "_check_every_block") else float("nan")
point_p, point_v = point(False), point(True)
print(f"open:  {open_p * 1e3:.3f} ms plain, {open_v * 1e3:.3f} ms verified ({open_v / open_p:.2f}x)")
print(f"full check of every block (yalm verify): {whole * 1e3:.1f} ms ({whole / open_v:.0f}x the verified open)")
print(f"point query: {point_p * 1e6:.0f} us plain, {point_v * 1e6:.0f} us verified ({point_v / point_p:.2f}x)")


def first_point(verify):
    """Open, set the key and run one point query: nothing checked yet."""
    def run():
        with (yalm.Reader(path, verify_key=vk) if verify else yalm.Reader(path)) as r:
            r.set_secret_key(sk)
            r.query(filters=[("id", "==", n // 3)])
    return best(run)


first_p, first_v = first_point(False), first_point(True)
print(f"open + first point query: {first_p * 1e3:.2f} ms plain, {first_v * 1e3:.2f} ms verified "
      f"({first_v / first_p:.2f}x)")
