"""The message texts the tests expect, written once: the core's errors as
the module raises them and the module's own, as exact texts and as patterns
for pytest.raises(match=...)."""

import re

NEEDS_KEY_TEXT = "PQC column requires secret key \u2014 call set_secret_key() first"
TAMPERED_TEXT = "GCM auth tag failed \u2014 data tampered"
READER_CLOSED_TEXT = "Reader is closed"
WRITER_CLOSED_TEXT = "Writer is closed"


def exactly(text: str) -> str:
    """A pattern that matches `text` and nothing more."""
    return "^" + re.escape(text) + "$"


NEEDS_KEY = exactly(NEEDS_KEY_TEXT)
TAMPERED = exactly(TAMPERED_TEXT)
READER_CLOSED = exactly(READER_CLOSED_TEXT)
WRITER_CLOSED = exactly(WRITER_CLOSED_TEXT)


def corrupt(what: str) -> str:
    """The pattern of the core's error for a file damaged as `what` says."""
    return exactly("Corrupt file: " + what)


CORRUPT_CHUNK = corrupt("Section 1 chunk length does not match row count")
CORRUPT_FRAME = corrupt("Section 1 compressed chunk does not decompress")
CORRUPT_BLOCK_INDEX = corrupt("Section 1 compressed chunk block index is inconsistent")


def bad_compression_level(level) -> str:
    """The refusal of a zstd level outside 1 to 19 (or not an int)."""
    return exactly(f"compression_level must be an int from 1 to 19, not {level!r}")


def unknown_compression(name) -> str:
    return exactly(f"Unknown compression: {name!r} (known: 'zstd')")
# The binding library's own error for a value its caster cannot take.
CAST_ERROR = "^Unable to cast Python instance of type "
# A Writer or Reader used in a process other than the one that opened it.
FOREIGN = r"^{kind} was opened in process \d+ and cannot be used in process \d+ \(after a fork\); open a new one in this process$"


def user_doc(func) -> str:
    """The docstring given at registration, without the rendered signature."""
    signature, sep, doc = func.__doc__.partition("\n\n")
    assert sep and "(" in signature
    return doc


def key_id_mismatch(file_path, file_key_id: bytes, given: bytes, source: str) -> str:
    """The pattern of the refusal of a secret key whose key ID (from
    `source`) is not the one the file was written for."""
    return exactly(f"{file_path}: this file was written for key ID {file_key_id.hex()} but the secret key "
                   f"given is key ID {given.hex()} ({source})")
