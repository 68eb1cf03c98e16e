"""verify_key= on the readers of many files (read_pandas, read_arrow, Dask):
the key as given (bytes, or the path of a verify key file or of its
directory), and the check of each file, whose refusal names the file."""

from __future__ import annotations

import os

from . import _signing
from ._errors import YalmError


def resolve_verify_key(where: str, verify_key) -> bytes | None:
    """bytes as they are (their length checked); a str or path-like names a
    verify key file (or the directory of one) to load."""
    if verify_key is None:
        return None
    if isinstance(verify_key, (str, os.PathLike)):
        from .keys import load_verify_key

        return load_verify_key(verify_key)
    if not isinstance(verify_key, bytes):
        raise TypeError(f"{where}: verify_key must be bytes or the path of a verify key file, "
                        f"not {type(verify_key).__name__}")
    return _signing.check_verify_key(where, verify_key)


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
