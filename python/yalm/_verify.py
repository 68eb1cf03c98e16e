"""verify_key= on the readers of many files (read_pandas, read_arrow, Dask):
the check of each file, whose refusal names the file (keys.resolve_verify_key
takes the key as given)."""

from __future__ import annotations


def _named(path, error: RuntimeError) -> RuntimeError:
    return RuntimeError(f"{path}: {error}")


def verify_file(reader, path, verify_key: bytes) -> None:
    """RuntimeError naming `path` unless the file open in `reader` is signed
    by `verify_key`: its signature is checked over the digest table and the
    tail, and every later read of `reader` against the signed digests."""
    try:
        reader._verify_signature(verify_key)
    except RuntimeError as e:
        raise _named(path, e) from None
