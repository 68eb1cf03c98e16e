"""yalm.rekey: a file rewritten for a new key pair (key rotation), written
under a temporary name beside the output and renamed into place once
complete (see _files)."""

from __future__ import annotations

import os

from . import _files, keys
from . import yalm as _ext
from ._reader import Reader, check_key_id


def _path(name: str, path) -> str:
    path = os.fspath(path) if isinstance(path, os.PathLike) else path
    if not isinstance(path, str):
        raise TypeError(f"rekey(): {name} must be str or os.PathLike, not {type(path).__name__}")
    return path


def rekey(in_path, out_path, *, secret_key, public_key, key_id: bytes | None = None,
          secret_key_id: bytes | None = None, durable: bool = True, signing_key: bytes | None = None) -> None:
    """Rewrite a .yalm file for a new key pair (key rotation).

    Writes at `out_path` the rows of `in_path` with every page of every
    encrypted column sealed again under a fresh ML-KEM-768 encapsulation
    against `public_key`, and a fresh file UUID; the schema, the row groups,
    the clear columns (byte for byte) and their statistics stay as they were.
    The input is read one row group at a time and never changed; a value or
    presence bitmap whose tag does not verify, or any damage the reader
    refuses, fails the whole call with the reader's error and leaves
    `out_path` as it was. Anyone holding a copy of the input and the old
    secret key can still read that copy: rotation protects the new file only.
    A signature of the input does not carry over (the bytes it covers
    change): the new file is signed only when `signing_key` is given, and is
    otherwise unsigned, whether the input was signed or not.

    Args:
        in_path: the .yalm file to rewrite.
        out_path: the new file; written under a temporary name beside it and
            renamed over it when complete (as yalm.Writer does). It may not
            be the input (the same path, or a link to it). A call that fails
            or is interrupted leaves it as it was, signs nothing, and removes
            the temporary (a rekey keeps no journal: it is simply run again).
        secret_key: the input's ML-KEM-768 secret key as bytes, or the path
            of a key file (or of its directory).
        public_key: the new ML-KEM-768 public key as bytes, or the path of a
            key file (or of its directory).
        key_id: the new key pair's 16-byte key ID, written into the new file;
            by default the key_id file beside a public key given by its path.
        secret_key_id: the 16-byte key ID of `secret_key`; by default the
            key_id file beside a secret.key given by its path. When known, an
            input written for another key ID is refused with a ValueError
            naming both, before anything is written.
        durable: True (the default) flushes the new file, and after the
            rename its directory, to stable storage; False skips the flushes.
        signing_key: an ML-DSA-65 signing key (load_signing_key()) to sign
            the new file with, as Writer(signing_key=...) does; None (the
            default) writes it unsigned.
    """
    _files.check_output_options("rekey()", durable, signing_key)
    in_path, out_path = _path("in_path", in_path), _path("out_path", out_path)
    sk = keys.resolve_secret_key(secret_key)
    if sk is None:
        raise TypeError("rekey(): secret_key must be bytes or the path of a key file, not NoneType")
    pk = keys.resolve_public_key("rekey()", public_key)
    new_key_id = keys.public_key_id("rekey()", public_key, key_id)
    check = keys.key_id_check(secret_key, secret_key_id)
    with Reader(in_path) as reader:  # the input's own errors first
        if check is not None:
            check_key_id(reader, *check)
    target = _files.resolve_target(out_path)
    if os.path.exists(target) and os.path.samefile(in_path, target):
        raise ValueError(f"{out_path}: this is the input file; rekey writes a new file and never over its input")
    with _files.FileReplacement(out_path) as out:
        # Written through the temporary's descriptor: out_path, as given,
        # is only what the messages name.
        _ext._rekey(in_path, out_path, sk, pk, new_key_id, signing_key, out_fd=out.fd)
        out.commit(durable=durable)


__all__ = ["rekey"]
