"""verify_key= on the readers of many files (read_pandas, read_arrow, Dask):
the check of each file, whose refusal names the file (keys.resolve_verify_key
takes the key as given)."""

from __future__ import annotations

from ._errors import YalmError


def _named(path, error: RuntimeError) -> RuntimeError:
    """`error` with its message preceded by the file's path: of its own class
    (a RuntimeError, or one of the typed errors, naming `path`)."""
    if isinstance(error, YalmError):
        return type(error)(f"{path}: {error}", column=error.column, row=error.row, path=path)
    return RuntimeError(f"{path}: {error}")


def verify_file(reader, path, verify_key: bytes) -> None:
    """RuntimeError naming `path` unless the file open in `reader` is signed
    by `verify_key`: its signature is checked over the digest table and the
    tail, and every later read of `reader` against the signed digests."""
    try:
        reader._verify_signature(verify_key)
    except RuntimeError as e:
        raise _named(path, e) from None
