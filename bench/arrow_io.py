"""The Arrow steps of the benchmark, each in a child process of its own so
that its peak RSS is its own:

  csv-import      `yalm import` of a generated CSV file (about 100 MB; 2 MB
                  with --quick), the `ssn` column encrypted with --width auto,
                  without the flush to stable storage; against
  csv-to-parquet  pyarrow's CSV reader writing the same file as Parquet
                  (pyarrow.csv.read_csv, pyarrow.parquet.write_table), the
                  ratio of the two being a target;
  iter-batches    Reader.iter_batches over a file of 12 row groups: the peak
                  RSS above the RSS before it, against one row group and one
                  batch in Arrow memory (and, beside it, to_arrow() of the
                  whole file).

run_bench.py runs them (run()) and judges them (add_targets()); run alone,
`arrow_io.py --child SPEC` runs one step and prints its figures as JSON.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from run_bench import MEMORY_ROW_GROUPS, MEMORY_SLACK_MB, MIB, proc_status_mb, release_free_memory, reset_peak_rss

HERE = Path(__file__).resolve().parent
# The CSV file's size, and the rows of each row group and batch of the
# iter_batches file, full and quick.
SIZES = {False: {"csv_mb": 100, "group_rows": 100_000, "batch_rows": 65_536},
         True: {"csv_mb": 2, "group_rows": 2_000, "batch_rows": 1_000}}
ITER_GROUPS = 12
# yalm import of the CSV file: at most this many times pyarrow's CSV to Parquet.
CSV_IMPORT_RATIO = 3.0
CSV_CHUNK_ROWS = 100_000
SEED = 7


def _csv_chunk(pa, np, rng, first, rows):
    ids = np.arange(first, first + rows)
    days = rng.integers(18_000, 20_000, rows).astype("int32")
    notes = np.array(["", "late", "refund", "gift card", "NA"], dtype=object)[rng.integers(0, 5, rows)]
    ssn = [f"{a:03d}-{b:02d}-{c:04d}" for a, b, c in zip(rng.integers(0, 1000, rows), rng.integers(0, 100, rows),
                                                         rng.integers(0, 10_000, rows))]
    return pa.table({
        "id": ids, "store": rng.integers(0, 500, rows).astype("int32"),
        "amount": np.round(rng.uniform(1, 10_000, rows), 2), "day": pa.array(days, pa.int32()).cast(pa.date32()),
        "state": np.array(["CA", "NY", "TX", "WA", "FL"], dtype=object)[rng.integers(0, 5, rows)],
        "note": notes, "ssn": ssn})


def generate_csv(path, megabytes):
    """A CSV file of about `megabytes` MB: ints, floats, dates, text with
    missing values (empty fields and NA), and an ssn column."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as csv

    rng = np.random.default_rng(SEED)
    first = 0
    with csv.CSVWriter(path, _csv_chunk(pa, np, rng, 0, 1).schema) as writer:
        while os.path.getsize(path) < megabytes * 1e6:
            writer.write_table(_csv_chunk(pa, np, rng, first, CSV_CHUNK_ROWS))
            first += CSV_CHUNK_ROWS
    return first


def _measure(operation):
    """(seconds, peak RSS above the RSS before, in MB, the result)."""
    release_free_memory()
    base = proc_status_mb("VmRSS")
    hwm_reset = reset_peak_rss()
    t0 = time.perf_counter()
    result = operation()
    seconds = time.perf_counter() - t0
    return seconds, proc_status_mb("VmHWM") - base, hwm_reset, result


def _csv_import(spec):
    from yalm import cli

    argv = ["import", spec["csv"], spec["out"], "--public-key", spec["keys"], "--encrypt", "ssn", "--width", "auto",
            "--no-durable"]
    with open(os.devnull, "w") as quiet:
        stdout, sys.stdout = sys.stdout, quiet
        try:
            seconds, extra, reset, status = _measure(lambda: cli.main(argv))
        finally:
            sys.stdout = stdout
    if status != 0:
        raise RuntimeError(f"yalm import exited with {status}")
    return {"seconds": seconds, "extra_mb": extra, "hwm_reset": reset, "file_bytes": os.path.getsize(spec["out"])}


def _csv_to_parquet(spec):
    import pyarrow.csv as csv
    import pyarrow.parquet as pq

    seconds, extra, reset, _ = _measure(lambda: pq.write_table(csv.read_csv(spec["csv"]), spec["out"]))
    return {"seconds": seconds, "extra_mb": extra, "hwm_reset": reset, "file_bytes": os.path.getsize(spec["out"])}


def _iter_batches(spec):
    import pyarrow as pa
    import yalm

    public_key, secret_key = yalm.keygen()
    group = spec["group_rows"]
    rows = group * ITER_GROUPS
    table = pa.table({"id": pa.array(range(rows), pa.int64()), "amount": pa.array(range(rows), pa.float64()),
                      "ssn": [f"{i:011d}" for i in range(rows)]})
    yalm.write_table(spec["out"], table, ["ssn"], public_key=public_key, key_id=yalm.generate_key_id(),
                     row_group_size=group, pqc_width=16, durable=False)
    group_mb = table.slice(0, group).nbytes / MIB
    del table
    with yalm.Reader(spec["out"]) as reader:
        reader.set_secret_key(secret_key)

        def stream():
            largest = 0
            for batch in reader.iter_batches(batch_size=spec["batch_rows"]):
                largest = max(largest, batch.nbytes)
            return largest

        seconds, extra, reset, largest = _measure(stream)
        whole = _measure(lambda: reader.to_arrow())[1]
    return {"seconds": seconds, "extra_mb": extra, "hwm_reset": reset, "group_mb": group_mb,
            "batch_mb": largest / MIB, "to_arrow_extra_mb": whole, "row_groups": ITER_GROUPS,
            "file_bytes": os.path.getsize(spec["out"])}


STEPS = {"csv-import": _csv_import, "csv-to-parquet": _csv_to_parquet, "iter-batches": _iter_batches}


def _spawn(spec):
    proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", json.dumps(spec)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return None, "\n".join((proc.stderr or proc.stdout).strip().splitlines()[-12:])
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def _record(system, op, rows, figures):
    return {"system": system, "op": op, "rows": rows, "reps": 1, "seconds": figures["seconds"],
            "file_bytes": figures["file_bytes"],
            "rss": {"base_mb": 0.0, "peak_mb": figures["extra_mb"], "hwm_reset": figures["hwm_reset"]},
            "arrow": figures}


def run(quick, workdir, errors):
    """The three steps' records (errors appended to `errors`)."""
    import yalm

    sizes = SIZES[quick]
    workdir = Path(workdir)
    keys = yalm.save_keypair(workdir / "arrow-keys", *yalm.keygen(), yalm.generate_key_id())
    csv_path = str(workdir / "table.csv")
    print(f"arrow: generating a CSV file of about {sizes['csv_mb']} MB ...", flush=True)
    rows = generate_csv(csv_path, sizes["csv_mb"])
    steps = [("yalm", "csv-import", rows, {"csv": csv_path, "out": str(workdir / "csv.yalm"), "keys": keys.public_key}),
             ("pyarrow", "csv-to-parquet", rows, {"csv": csv_path, "out": str(workdir / "csv.parquet")}),
             ("yalm", "iter-batches", sizes["group_rows"] * ITER_GROUPS,
              {"out": str(workdir / "groups.yalm"), "group_rows": sizes["group_rows"],
               "batch_rows": sizes["batch_rows"]})]
    records = []
    for system, op, n, spec in steps:
        print(f"{system}: {op} ({n:,} rows) ...", flush=True)
        figures, error = _spawn(dict(spec, op=op))
        if error:
            errors.append(f"{system} {op}: {error}")
        else:
            records.append(_record(system, op, n, figures))
    os.remove(csv_path)
    return records


def add_targets(records, find, add):
    """9a: yalm import against pyarrow's CSV to Parquet; 9b: iter_batches'
    memory against one row group and one batch."""
    yalm_import, parquet = find(records, "yalm", "csv-import"), find(records, "pyarrow", "csv-to-parquet")
    ratio = yalm_import["seconds"] / parquet["seconds"] if yalm_import and parquet else None
    add("9a", f"yalm import of CSV <= {CSV_IMPORT_RATIO:g} x pyarrow CSV to Parquet", ratio, CSV_IMPORT_RATIO, True)
    batches = find(records, "yalm", "iter-batches")
    figures = batches["arrow"] if batches else None
    bound = MEMORY_ROW_GROUPS * figures["group_mb"] + figures["batch_mb"] + MEMORY_SLACK_MB if figures else None
    add("9b", "iter_batches memory <= about one row group and a batch", figures and figures["extra_mb"], bound, True)
    return bound


def main(argv):
    if len(argv) == 2 and argv[0] == "--child":
        spec = json.loads(argv[1])
        print(json.dumps(STEPS[spec["op"]](spec)))
        return 0
    quick = "--quick" in argv
    errors = []
    with tempfile.TemporaryDirectory(prefix="yalm-arrow-bench-") as workdir:
        for record in run(quick, workdir, errors):
            print(json.dumps(record))
    for error in errors:
        print(f"ERROR: {error}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
