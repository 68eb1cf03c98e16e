"""Signed files: the checks of the ML-DSA-65 keys given as signing_key= (to
Writer and write_table) and verify_key= (to Reader), and the key ID that
names a verify key. Messages name the function, the argument, its type and
its length, never its bytes."""

from __future__ import annotations

from . import yalm as _ext

SIGNING_KEY_LEN = _ext._ML_DSA_65_SK_LEN
VERIFY_KEY_LEN = _ext._ML_DSA_65_PK_LEN


def check_signing_key(where: str, value) -> bytes:
    """`value` if it can be an ML-DSA-65 signing key; TypeError or
    ValueError naming `where` otherwise."""
    return _check(where, "signing_key", "ML-DSA-65 signing key", value, SIGNING_KEY_LEN)


def check_verify_key(where: str, value) -> bytes:
    """`value` if it can be an ML-DSA-65 verify key; TypeError or ValueError
    naming `where` otherwise."""
    return _check(where, "verify_key", "ML-DSA-65 verify key", value, VERIFY_KEY_LEN)


def _check(where: str, name: str, what: str, value, length: int) -> bytes:
    if not isinstance(value, bytes):
        raise TypeError(f"{where}: {name} must be bytes (an {what}), not {type(value).__name__}")
    if len(value) != length:
        raise ValueError(f"{where}: {name} must be {length} bytes (an {what}), not {len(value)}")
    return value


def verify_key_id(verify_key: bytes) -> bytes:
    """The key ID a signed file records for the key pair that signed it: the
    first 16 bytes of SHAKE-256 of the verify key."""
    return _ext._verify_key_id(check_verify_key("verify_key_id()", verify_key))
