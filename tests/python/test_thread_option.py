"""threads= of Reader and Writer: any count gives the same rows as one
thread, and a count that is no count is refused before a file is touched."""

import pytest

import yalm

ROWS = 3 * 4096 + 17  # several pages, the last one partly filled


def _write(path, public_key, key_id, threads):
    ids = list(range(ROWS))
    ssn = [f"{i:09d}" for i in ids]
    with yalm.Writer(path, ["id", "ssn"], ["int32", "string"], ["ssn"], public_key, key_id,
                     pqc_widths={"ssn": 16}, threads=threads) as w:
        w.write_batch({"id": ids, "ssn": ssn}, ROWS)


@pytest.mark.parametrize("write_threads,read_threads", [(1, 1), (3, 1), (1, 4), (None, 2)])
def test_any_thread_count_reads_what_was_written(tmp_path, public_key, secret_key, key_id, write_threads,
                                                 read_threads):
    path = tmp_path / "t.yalm"
    _write(path, public_key, key_id, write_threads)
    with yalm.Reader(path, threads=read_threads) as r:
        r.set_secret_key(secret_key)
        whole = r.to_arrow()
        picked = r.to_arrow(filters=[("ssn", "in", ["000000005", f"{ROWS - 1:09d}"]), ("id", ">", 1)])
    assert whole.to_pydict() == {"id": list(range(ROWS)), "ssn": [f"{i:09d}" for i in range(ROWS)]}
    assert picked.column("id").to_pylist() == [5, ROWS - 1]


@pytest.mark.parametrize("threads,error", [(0, ValueError), (-1, ValueError), (1025, ValueError),
                                           (True, TypeError), (1.5, TypeError), ("2", TypeError)])
def test_a_count_that_is_no_count_is_refused(tmp_path, public_key, key_id, write_file, threads, error):
    target = tmp_path / "refused.yalm"
    with pytest.raises(error, match="threads"):
        yalm.Writer(target, ["id"], ["int32"], [], public_key, key_id, threads=threads)
    assert list(tmp_path.iterdir()) == []
    path = write_file(["id"], ["int32"], batches=[{"id": [1]}])
    with pytest.raises(error, match="threads"):
        yalm.Reader(path, threads=threads)
