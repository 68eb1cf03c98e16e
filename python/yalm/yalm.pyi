"""Type stubs of the compiled module yalm.yalm (re-exported by the package,
whose Reader adds to_pandas and to_arrow, the metadata property (a
yalm.FileMetadata) and arrow_schema() (a pyarrow.Schema), a path-like path
and the key_id of set_secret_key, and whose Writer writes under a temporary
name renamed over the path when complete, takes a path-like path and the
keywords durable, compression, compression_level and metadata)."""

from collections.abc import Iterable, Mapping, Sequence
from types import TracebackType
from typing import Any

ML_KEM_768_PK_LEN: int
ML_KEM_768_SK_LEN: int
ROWS_PER_PAGE: int
ROWS_PER_RG: int

# Facts of the core for the package's own Python code (not part of the API).
# (name, code, width, (lowest, highest) or None) of each column type.
_COLUMN_TYPES: tuple[tuple[str, int, int, tuple[int, int] | None], ...]
_ZSTD_MIN_LEVEL: int
_ZSTD_MAX_LEVEL: int
_ZSTD_DEFAULT_LEVEL: int
_ML_DSA_65_PK_LEN: int
_ML_DSA_65_SK_LEN: int
_SIGNER_ID_LEN: int

def _verify_key_id(verify_key: bytes) -> bytes: ...

class YalmError(RuntimeError):
    """The base of yalm's typed errors (a RuntimeError). Attributes, None
    where not known: column, row and path."""

    column: str | None
    row: int | None
    path: str | None
    def __init__(self, message: str, *, column: str | None = None, row: int | None = None,
                 path: str | None = None) -> None: ...

class CorruptFileError(YalmError):
    """The file's bytes cannot be what a writer wrote."""

class AuthenticationError(YalmError):
    """Data or a signature does not verify (a wrong key included)."""

class KeyRequiredError(YalmError):
    """An encrypted column was asked for without the secret key."""

class KeyMismatchError(YalmError):
    """The key given is not the file's: their key IDs differ."""

class SecretKeyMismatchError(KeyMismatchError, ValueError):
    """A KeyMismatchError for a secret key given with its key ID, also a ValueError."""

def keygen() -> tuple[bytes, bytes]:
    """Generate an ML-KEM-768 keypair.
    Returns (public_key_bytes, secret_key_bytes)"""

def generate_key_id() -> bytes:
    """Generate a random 16-byte key ID"""

class Writer:
    """Writes one .yalm file: one row group per write_batch call."""

    def __init__(
        self,
        path: str,
        column_names: Sequence[str],
        column_types: Sequence[str],
        pqc_columns: Sequence[str],
        public_key: bytes,
        key_id: bytes,
        *,
        pqc_widths: Mapping[str, int] | None = None,
        nullable: Sequence[str] | None = None,
        durable: bool = False,
        pqc_modes: Mapping[str, str] | None = None,
        threads: int | None = None,
    ) -> None:
        """Create a YALM writer (see help(yalm.Writer.__init__))."""
    def write_batch(self, columns: Mapping[str, Iterable[Any]], num_rows: int) -> None:
        """Write a batch of rows. columns is a dict of name -> list."""
    def close(self) -> None:
        """Finalize and close the file."""
    def __enter__(self) -> Writer:
        """Return the writer itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool:
        """Close the writer, also when the block raised."""
    @property
    def path(self) -> str:
        """The path the writer was opened with."""
    @property
    def closed(self) -> bool:
        """True once the file has been finalized."""

class Reader:
    """Reads one .yalm file."""

    def __init__(self, path: str, *, max_decoded_bytes: int = 0, threads: int | None = None) -> None:
        """Open a .yalm file for reading."""
    def set_secret_key(self, secret_key: bytes) -> None:
        """Provide the ML-KEM-768 secret key for PQC column decryption."""
    def total_rows(self) -> int:
        """Total number of rows in the file."""
    def schema(self) -> list[dict[str, Any]]:
        """Return schema as a list of column dicts."""
    def query(self, columns: Sequence[str] | None = None, *, filters: list[Any] | None = None) -> dict[str, list[Any]]:
        """Query the file. Returns a dict of column_name -> list of values."""
    def read_structural(self) -> dict[str, list[Any]]:
        """Read only structural (unencrypted) columns at full speed."""
    def info(self) -> dict[str, Any]:
        """Describe the file without decrypting anything (no key needed)."""
    def _metadata_payload(self) -> bytes | None:
        """The metadata block's payload as stored, or None without a block."""
    def close(self) -> None:
        """Close the file and wipe the secret key from memory."""
    def __enter__(self) -> Reader:
        """Return the reader itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool:
        """Close the reader."""
    @property
    def path(self) -> str:
        """The path the reader was opened with."""
    @property
    def closed(self) -> bool:
        """True once close() has been called."""
    def _query_arrays(
        self,
        columns: Sequence[str] | None,
        row_groups: Sequence[int] | None,
        strings_as_buffers: bool,
        *,
        filters: list[Any] | None = None,
    ) -> tuple[int, list[bytearray | tuple[bytearray, bytearray] | list[Any]]]: ...
