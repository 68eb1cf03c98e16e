#!/usr/bin/env python3
"""Benchmark of key rotation: yalm.rekey of the benchmark table (the table of
run_bench.py, one row group per 100000 rows) against a plain write of the same
rows, and the peak memory of the rotation against the size of one row group.

Two steps, each in a subprocess of its own so that its peak RSS is its own:
  write   yalm.Writer of the table under key A (the table is loaded before
          the clock starts)
  rekey   yalm.rekey of that file to key B (the output checked to read back
          with key B: row count and a digest of the encrypted column)
Both write with durable=False (no flush to stable storage), so that the
figures compare the work of each and not the disk's flush. Each step repeats
its operation within a time budget and the best time counts. Peak memory is
VmHWM of the step, reset just before it where the kernel allows, above the
RSS the process had then: the rotation's whole working set (getrusage's
ru_maxrss would not do: Linux carries it over from the parent through fork
and exec). Its target is the one run_bench.py sets the writer and the reader
(about one row group: MEMORY_ROW_GROUPS x one row group's bytes in the file
+ MEMORY_SLACK_MB), reported as met or not. The script exits with status 1
when the rotated file does not read back as the table.

Usage: rekey_bench.py [--quick] [--rows N] [--batch N] [--json PATH] [--workdir DIR]
"""

import argparse
import json
import pickle
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from run_bench import (COLUMNS, ENCRYPTED, MEMORY_ROW_GROUPS, MEMORY_SLACK_MB, YALM_TYPES,  # noqa: E402
                       column_digest, generate_table, proc_status_mb, release_free_memory, reset_peak_rss,
                       to_batches)

FULL = {"rows": 1_000_000, "batch": 100_000, "budget_s": 10.0, "max_reps": 3}
QUICK = {"rows": 20_000, "batch": 10_000, "budget_s": 0.2, "max_reps": 2}


def measure(operation, before_each, cfg):
    """Best time over repetitions within the budget, and the peak RSS above
    the RSS before the first."""
    release_free_memory()
    base_mb = proc_status_mb("VmRSS")
    hwm_reset = reset_peak_rss()
    times = []
    started = time.perf_counter()
    while True:
        before_each()
        t0 = time.perf_counter()
        operation()
        times.append(time.perf_counter() - t0)
        if len(times) >= cfg["max_reps"] or time.perf_counter() - started >= cfg["budget_s"]:
            break
    peak_mb = proc_status_mb("VmHWM")
    return {"times": times, "best_s": min(times), "base_mb": base_mb, "peak_mb": peak_mb,
            "peak_above_base_mb": peak_mb - base_mb, "hwm_reset": hwm_reset}


def remover(path):
    return lambda: Path(path).unlink(missing_ok=True)


def child(spec):
    import yalm

    with open(spec["keys"], "rb") as f:
        keys = pickle.load(f)
    cfg = spec["cfg"]
    if spec["op"] == "write":
        with open(spec["table"], "rb") as f:
            batches = to_batches(pickle.load(f), cfg["batch"])

        def write():
            with yalm.Writer(spec["path"], COLUMNS, YALM_TYPES, ENCRYPTED, keys["a_pk"], keys["a_kid"],
                             durable=False) as w:
                for b in batches:
                    w.write_batch(b, len(b["id"]))

        return measure(write, remover(spec["path"]), cfg)

    def rotate():
        yalm.rekey(spec["source"], spec["path"], secret_key=keys["a_sk"], public_key=keys["b_pk"],
                   key_id=keys["b_kid"], durable=False)

    out = measure(rotate, remover(spec["path"]), cfg)
    with yalm.Reader(spec["path"]) as r:
        r.set_secret_key(keys["b_sk"])
        ssn = r.query(columns=["ssn"])["ssn"]
    out["check"] = {"rows": len(ssn), "ssn_digest": column_digest(ssn)}
    return out


def spawn(spec):
    proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", json.dumps(spec)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"step {spec['op']} failed:\n{proc.stdout}{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small table (20000 rows)")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--batch", type=int)
    parser.add_argument("--json", type=Path, default=HERE.parent / "build" / "bench" / "rekey.json")
    parser.add_argument("--workdir", type=Path)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return 0

    import yalm

    cfg = dict(QUICK if args.quick else FULL)
    cfg.update({k: v for k, v in (("rows", args.rows), ("batch", args.batch)) if v})
    workdir = Path(tempfile.mkdtemp(prefix="yalm-rekey-bench-", dir=args.workdir))
    try:
        table = generate_table(cfg["rows"])
        want = {"rows": cfg["rows"], "ssn_digest": column_digest(table["ssn"])}
        with open(workdir / "table.pickle", "wb") as f:
            pickle.dump(table, f)
        del table
        (a_pk, a_sk), (b_pk, b_sk) = yalm.keygen(), yalm.keygen()
        with open(workdir / "keys.pickle", "wb") as f:
            pickle.dump({"a_pk": a_pk, "a_sk": a_sk, "a_kid": yalm.generate_key_id(),
                         "b_pk": b_pk, "b_sk": b_sk, "b_kid": yalm.generate_key_id()}, f)
        common = {"cfg": cfg, "keys": str(workdir / "keys.pickle")}
        source = str(workdir / "source.yalm")
        write = spawn(dict(common, op="write", table=str(workdir / "table.pickle"), path=source))
        rekey = spawn(dict(common, op="rekey", source=source, path=str(workdir / "rotated.yalm")))

        file_bytes = Path(source).stat().st_size
        groups = -(-cfg["rows"] // cfg["batch"])
        row_group_mb = file_bytes / groups / 2**20
        bound_mb = MEMORY_ROW_GROUPS * row_group_mb + MEMORY_SLACK_MB
        report = {
            "config": cfg, "file_bytes": file_bytes, "row_groups": groups, "row_group_mb": row_group_mb,
            "write": write, "rekey": rekey, "time_ratio": rekey["best_s"] / write["best_s"],
            "memory_bound_mb": bound_mb, "errors": [],
        }
        if rekey["check"] != want:
            report["errors"].append(f"the rotated file does not read back as the table: {rekey['check']} != {want}")
        report["memory_target_met"] = rekey["peak_above_base_mb"] <= bound_mb
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"rows {cfg['rows']:,} in {groups} row groups; file {file_bytes / 2**20:.1f} MB, "
          f"{row_group_mb:.1f} MB per row group")
    print(f"write   best {write['best_s']:.3f} s of {len(write['times'])}")
    print(f"rekey   best {rekey['best_s']:.3f} s of {len(rekey['times'])}  "
          f"= {report['time_ratio']:.2f} x the write")
    print(f"rekey   peak RSS {rekey['peak_mb']:.1f} MB, {rekey['peak_above_base_mb']:.1f} MB above its base "
          f"({rekey['peak_above_base_mb'] / row_group_mb:.2f} row groups; target <= {bound_mb:.1f} MB: "
          f"{'met' if report['memory_target_met'] else 'NOT MET'})"
          + ("" if rekey["hwm_reset"] else "  [VmHWM not reset: includes start-up]"))
    for e in report["errors"]:
        print(f"ERROR: {e}", file=sys.stderr)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(report, f, indent=2)
    print(f"Figures written to {args.json}")
    return 1 if report["errors"] else 0


if __name__ == "__main__":
    sys.exit(main())
