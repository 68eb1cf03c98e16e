"""The message texts the tests expect, written once: the core's errors as
the module raises them and the module's own, as exact texts and as patterns
for pytest.raises(match=...)."""

import re

NEEDS_KEY_TEXT = "PQC column requires secret key \u2014 call set_secret_key() first"
# The same refusal by the functions that take the key as an argument.
NEEDS_KEY_ARGUMENT_TEXT = "PQC column requires secret key \u2014 pass secret_key="
TAMPERED_TEXT = "GCM auth tag failed \u2014 data tampered"
READER_CLOSED_TEXT = "Reader is closed"
WRITER_CLOSED_TEXT = "Writer is closed"


def exactly(text: str) -> str:
    """A pattern that matches `text` and nothing more."""
    return "^" + re.escape(text) + "$"


NEEDS_KEY = exactly(NEEDS_KEY_TEXT)
NEEDS_KEY_ARGUMENT = exactly(NEEDS_KEY_ARGUMENT_TEXT)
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


def _a_column_of(column_type: str) -> str:
    return ("an " if column_type[0] == "i" else "a ") + column_type + " column"


def _number_wanted(column_type: str) -> str:
    return "float or int" if column_type.startswith("float") else "int"


def number_wrong_type(column: str, row: int, column_type: str, given: str) -> str:
    """The refusal by write_batch of a value of type `given` in a number or
    date column (TypeError)."""
    day_numbers = " holds day numbers since 1970-01-01" if column_type == "date32" else ""
    return exactly(f"Column '{column}' row {row} of the batch must be {_number_wanted(column_type)}, not {given} "
                   f"({_a_column_of(column_type)}{day_numbers})")


def missing_value_not_nullable(column: str, row: int, column_type: str) -> str:
    """The refusal by write_batch of None in a number or date column that is
    not nullable (TypeError)."""
    return exactly(f"Column '{column}' row {row} of the batch must be {_number_wanted(column_type)}, not None "
                   "(the column is not nullable: name it in nullable= to write missing values)")


def number_out_of_range(column: str, row: int, column_type: str) -> str:
    """The refusal by write_batch of an integer outside its column's range
    (OverflowError)."""
    return exactly(f"Column '{column}' row {row} of the batch is outside the range of {_a_column_of(column_type)}")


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
