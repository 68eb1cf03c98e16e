"""Work that runs beside the Python thread: query() scans on a thread of its
own while the calling thread converts the row groups it has, and a
compressing Writer compresses each clear column on a thread of its own while
write_batch converts the next column. Values, errors and files must be those
of doing it all in turn; converted values may share objects where equal."""


import os
import subprocess
import sys

import pytest

import yalm
from threads import run_concurrently

NAMES = ["id", "grp", "day", "big", "code", "text", "ssn"]
TYPES = ["int32", "int32", "date32", "int64", "string", "string", "string"]


def batch(first, rows):
    """Integers in runs, repeated far apart, distinct, and at the limits; short
    and long strings, ASCII or not (the non-ASCII byte before, at and after
    the first 8 bytes)."""
    ids = range(first, first + rows)
    return {
        "id": list(ids),
        "grp": [i // 7 for i in ids],
        "day": [(i * 37) % 300 - 150 for i in ids],
        "big": [(-1) ** i * (2**63 - 1 - i % 3) if i % 5 == 0 else i * 1_000_003 for i in ids],
        "code": [["CA", "NY", "TX", "\u00e9", "a"][i % 5] for i in ids],
        "text": [["plain ascii text", "\u00e9cole primaire", "12345678\u00e9", "1234567\u00e9x",
                  f"row {i}"][i % 5] for i in ids],
        "ssn": [f"{i % 1000:03d}-{i % 97:02d}-{i:04d}"[:16] for i in ids],
    }


def write(path, public_key, key_id, batches, **options):
    with yalm.Writer(path, NAMES, TYPES, ["ssn"], public_key, key_id, **options) as w:
        for b in batches:
            w.write_batch(b, len(b["id"]))
    return path


@pytest.fixture
def batches():
    # 5 row groups of 5000 rows: two pages each; the memo of integers is
    # judged within the first group.
    return [batch(g * 5000, 5000) for g in range(5)]


def expected(batches):
    return {name: [v for b in batches for v in b[name]] for name in NAMES}


@pytest.mark.parametrize("options", [{}, {"compression": "zstd"}, {"compression": "zstd", "compression_level": 19}])
def test_query_returns_every_value_in_order(tmp_path, public_key, secret_key, key_id, batches, options):
    at = write(str(tmp_path / "t.yalm"), public_key, key_id, batches, **options)
    with yalm.Reader(at) as r:
        r.set_secret_key(secret_key)
        got = r.query()
        assert got == expected(batches)
        assert r.query(columns=["ssn", "grp"]) == {"ssn": expected(batches)["ssn"], "grp": expected(batches)["grp"]}
        assert r.query(where={"grp": 1500}) == {k: v[10500:10507] for k, v in expected(batches).items()}
    # Equal neighbours share an object; every str is an exact str.
    assert got["grp"][5005] == 715 and got["grp"][5005] is got["grp"][5011]
    assert all(type(v) is str for v in got["text"][:10])


def test_queries_in_threads_at_once(tmp_path, public_key, secret_key, key_id, batches):
    # Each query's scan thread and converting thread; the interpreter lock
    # passed between the converting threads, so that a scan is now ahead of
    # its conversion (and codes `code` itself), now behind it.
    paths = [write(str(tmp_path / f"t{k}.yalm"), public_key, key_id, batches[k:], compression="zstd")
             for k in range(3)]
    results = {}

    def run(k):
        with yalm.Reader(paths[k]) as r:
            r.set_secret_key(secret_key)
            for _ in range(3):
                results[k] = r.query(columns=["id", "code", "ssn"])

    run_concurrently(run, range(3))
    for k in range(3):
        want = expected(batches[k:])
        assert results[k] == {"id": want["id"], "code": want["code"], "ssn": want["ssn"]}


def test_compressing_writer_after_a_refused_batch(tmp_path, public_key, secret_key, key_id, batches):
    # A value of a later column refused while earlier columns are compressed
    # on the side, and a column of the wrong length: nothing is written, and
    # the writer goes on.
    at = str(tmp_path / "t.yalm")
    with yalm.Writer(at, NAMES, TYPES, ["ssn"], public_key, key_id, compression="zstd") as w:
        w.write_batch(batches[0], 5000)
        bad = dict(batches[1], text=batches[1]["text"][:-1] + [3.5])
        with pytest.raises(TypeError):
            w.write_batch(bad, 5000)
        short = dict(batches[1], grp=batches[1]["grp"][:-1])
        with pytest.raises(RuntimeError, match="Column 'grp' has 4999 values but num_rows is 5000"):
            w.write_batch(short, 5000)
        w.write_batch(batches[1], 5000)
    with yalm.Reader(at) as r:
        r.set_secret_key(secret_key)
        assert r.query() == expected(batches[:2])
        assert r.info()["compression"] == "zstd"


@pytest.mark.parametrize("distinct", [1, 2, 255, 256])
def test_strings_with_few_distinct_values(write_file, open_reader, plant_value, distinct):
    # Chunks of at most 255 distinct values are converted one object per
    # value: values of every length, empty, with zero bytes and not ASCII,
    # which collide in the coding table, keep their rows.
    pool = ["", "a\0", "a\0b", "\u00e9", "CA", "a long value past eight bytes"] + [f"v{j}" for j in range(300)]
    pool = pool[:distinct]
    values = [pool[(i * 7) % distinct] for i in range(5000)]
    t = values[::-1]
    at = write_file(["s", "t"], ["string", "string"],
                    batches=[{"s": values[:2500], "t": t[:2500]}, {"s": values[2500:], "t": t[2500:]}])
    got = open_reader(at).query()
    assert got == {"s": values, "t": values[::-1]}
    if distinct > 1:
        # Values that are not UTF-8 raise as they do row by row: the first in
        # row order that cannot be decoded (both in the first row group).
        first = next(i for i in range(1000, 2500) if values[i])
        second = next(i for i in range(2000, 2500) if values[i])
        plant_value(at, "s", second, b"\xff" * len(values[second].encode()))
        plant_value(at, "s", first, b"\xfe" * len(values[first].encode()))
        with pytest.raises(UnicodeDecodeError) as info:
            open_reader(at).query(columns=["s"])
        assert info.value.object[:1] == b"\xfe"


def test_large_queries_in_threads_give_their_memory_back(tmp_path, public_key, secret_key, key_id):
    # Queries of enough rows that their objects' memory is mapped ahead, two
    # at once and one after another: the values are right, the other
    # thread's objects made meanwhile are intact, and the memory of dropped
    # results goes back to the system as before.
    big = [batch(g * 40_000, 40_000) for g in range(2)]
    at = write(str(tmp_path / "big.yalm"), public_key, key_id, big, compression="zstd")
    want = expected(big)

    def run(k):
        with yalm.Reader(at) as r:
            r.set_secret_key(secret_key)
            for _ in range(2):
                if k == 0:
                    assert r.query() == want
                else:
                    made = [str(i) * 3 for i in range(200_000)]
                    assert r.query(columns=["id", "ssn"]) == {"id": want["id"], "ssn": want["ssn"]}
                    assert made == [str(i) * 3 for i in range(200_000)]

    run_concurrently(run, range(2))
    # The sanitizer's allocator holds freed memory back on purpose.
    if not os.path.exists("/proc/self/statm") or "asan" in os.environ.get("LD_PRELOAD", ""):
        return
    # Measured in a fresh interpreter: libraries other tests loaded into
    # this one (their thread pools, their allocators' arenas) move the
    # resident size on their own.
    key_file = tmp_path / "secret.key"
    key_file.write_bytes(secret_key)
    measure = (
        "import sys, yalm\n"
        "def resident_bytes():\n"
        "    with open('/proc/self/statm') as f:\n"
        "        return int(f.read().split()[1]) * 4096\n"
        "after = []\n"
        "with yalm.Reader(sys.argv[1]) as r:\n"
        "    r.set_secret_key(open(sys.argv[2], 'rb').read())\n"
        "    for _ in range(5):\n"
        "        result = r.query()  # about 18 MB of objects and lists\n"
        "        del result\n"
        "        after.append(resident_bytes())\n"
        "print(*after)\n"
    )
    done = subprocess.run([sys.executable, "-c", measure, at, str(key_file)], capture_output=True, text=True,
                          check=True)
    after = [int(v) for v in done.stdout.split()]
    assert after[-1] - after[0] < 5_000_000, after
