"""The exceptions of yalm that a caller may act on by their kind. Each is a
RuntimeError, as these errors have always been, with the same message; the
compiled module raises them for the errors of its core, and the pure-Python
part for the same kinds."""

from __future__ import annotations


class YalmError(RuntimeError):
    """The base of yalm's typed errors (a RuntimeError). Attributes, None
    where not known: column (the column's name), row (the row's number) and
    path (the file's path, as given)."""

    column: str | None
    row: int | None
    path: str | None

    def __init__(self, message: str, *, column: str | None = None, row: int | None = None,
                 path: str | None = None):
        """The error with `message`, and the column, row and path it
        concerns where known."""
        super().__init__(message)
        self.column = column
        self.row = row
        self.path = path


class CorruptFileError(YalmError):
    """The file's bytes cannot be what a writer wrote: it is damaged, cut
    short, or not a .yalm file."""


class AuthenticationError(YalmError):
    """Data or a signature does not verify: an encrypted value or bitmap
    whose tag fails (also what a wrong secret key gives), a signature that
    fails or is missing, or a signed block changed since it was verified."""


class KeyRequiredError(YalmError):
    """An encrypted column was asked for without the secret key."""


class KeyMismatchError(YalmError):
    """The key given is not the one the file was written for, or signed
    with: their key IDs differ (the message names both)."""


class SecretKeyMismatchError(KeyMismatchError, ValueError):
    """A KeyMismatchError for a secret key given with its key ID: also a
    ValueError, as this refusal has always been."""


for _cls in (YalmError, CorruptFileError, AuthenticationError, KeyRequiredError, KeyMismatchError,
             SecretKeyMismatchError):
    _cls.__module__ = "yalm"
del _cls

__all__ = ["YalmError", "CorruptFileError", "AuthenticationError", "KeyRequiredError", "KeyMismatchError",
           "SecretKeyMismatchError"]
