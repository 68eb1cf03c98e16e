"""Key files: a key pair and its key ID saved to a directory, and loaded back
with their lengths checked.

A directory made by save_keypair holds three files:

- ``public.key``: the 1184-byte ML-KEM-768 public key, mode 0644;
- ``secret.key``: the 2400-byte secret key, mode 0600;
- ``key_id``: the 16-byte key ID as 32 hexadecimal digits and a newline;

and, with ``sign=True``, an ML-DSA-65 signing key pair for signed files:

- ``verify.key``: the 1952-byte verify (public) key, mode 0644;
- ``signing.key``: the 4032-byte signing (secret) key, mode 0600.

Existing files are never overwritten, and a directory that others than its
owner can write to is refused: another user could swap the public key there.
So is a directory inside one that others can write to without the sticky bit
(at any depth, links followed), where they could swap the directory itself.
The loaders take the path of a key file, or the directory that holds it.
"""

from __future__ import annotations

import errno
import os
import stat
import warnings
from typing import NamedTuple

from . import _signing
from . import yalm as _ext
from ._key_directory import check_ancestors, check_key_directory, make_directories, write_new_file

PUBLIC_KEY_FILE = "public.key"
SECRET_KEY_FILE = "secret.key"
KEY_ID_FILE = "key_id"
VERIFY_KEY_FILE = "verify.key"
SIGNING_KEY_FILE = "signing.key"
KEY_ID_LEN = _ext._KEY_ID_LEN
# An ML-KEM-768 secret key carries its public key after the 1152-byte
# decryption key.
_PUBLIC_KEY_OFFSET_IN_SECRET_KEY = 1152
# A path longer than this is not repeated in an error: no one types such a
# path, while a key written out as text (hex, base64, a repr) given where
# its path belongs is at least this long.
_LONGEST_PATH_SHOWN = 1024


class KeyFiles(NamedTuple):
    """The paths of the key files of a directory save_keypair wrote to
    (verify_key and signing_key: None unless it wrote a signing key pair)."""

    public_key: str
    secret_key: str
    key_id: str
    verify_key: str | None = None
    signing_key: str | None = None
    # The files that were there already and are kept as they are (see
    # save_keypair with sign=True); the others were written.
    kept: tuple[str, ...] = ()


def save_keypair(directory, public_key: bytes | None = None, secret_key: bytes | None = None,
                 key_id: bytes | None = None, *, sign: bool = False) -> KeyFiles:
    """Save a key pair and its key ID to `directory` as public.key,
    secret.key (mode 0600) and key_id; with sign=True also a new ML-DSA-65
    signing key pair, as verify.key and signing.key (mode 0600), for signed
    files (Writer(signing_key=...), Reader(verify_key=...)).

    A missing directory, and any missing parent, is created with mode 0700
    whatever the umask. A directory that others than its owner can write to
    (group- or world-writable, or owned by another user, after following
    symbolic links) is refused with PermissionError, since they could later
    swap the key files; so is one any of whose ancestors (and the
    directories holding the links on the way) others can write to without
    the sticky bit, or belongs to a user other than root or this one, since
    they could swap the directory itself. Without keys a new pair is generated (keygen());
    without a key ID a new one (generate_key_id()). If any of the three files
    exists, nothing is written and FileExistsError is raised: a key file is
    never overwritten. Returns the paths written.

    With sign=True and no keys given, a directory that already holds a
    complete key pair (public.key, secret.key and key_id, well formed and
    belonging together) gets only the new verify.key and signing.key beside
    it: the three files are kept as they are, and KeyFiles.kept names them.
    FileExistsError if a verify.key or signing.key is already there, or if
    only some of the three are.
    """
    if not isinstance(sign, bool):
        raise TypeError(f"sign must be True or False, not {type(sign).__name__}")
    if sign and public_key is None and secret_key is None and key_id is None:
        directory = _str_path(directory)
        if _quietly(os.path.isdir, directory) and _kem_files_present(directory):
            return _add_signing_pair(directory)
    if (public_key is None) != (secret_key is None):
        raise ValueError("give both public_key and secret_key, or neither to generate a new pair")
    if public_key is None:
        public_key, secret_key = _ext.keygen()
    if key_id is None:
        key_id = _ext.generate_key_id()
    _check_length("public key", public_key, _ext.ML_KEM_768_PK_LEN)
    _check_length("secret key", secret_key, _ext.ML_KEM_768_SK_LEN)
    _check_length("key ID", key_id, KEY_ID_LEN)
    start = _PUBLIC_KEY_OFFSET_IN_SECRET_KEY
    if secret_key[start:start + _ext.ML_KEM_768_PK_LEN] != public_key:
        raise ValueError("the public key does not belong to the secret key")

    directory = _str_path(directory)
    _quietly(check_ancestors, directory)  # before any directory is made there
    _quietly(make_directories, directory)
    _quietly(check_key_directory, directory)
    names = (PUBLIC_KEY_FILE, SECRET_KEY_FILE, KEY_ID_FILE) + ((VERIFY_KEY_FILE, SIGNING_KEY_FILE) if sign else ())
    files = KeyFiles(*(os.path.join(directory, n) for n in names))
    for path in files[:len(names)]:
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, "refusing to overwrite an existing key file", path)
    contents = [(files.public_key, public_key, 0o644), (files.secret_key, secret_key, 0o600),
                (files.key_id, key_id.hex().encode("ascii") + b"\n", 0o644)]
    if sign:
        contents += _signing_pair_contents(files)
    _write_all(contents)
    return files


_KEM_FILES = (PUBLIC_KEY_FILE, SECRET_KEY_FILE, KEY_ID_FILE)


def _kem_files_present(directory: str) -> bool:
    """Whether any file of a key pair is in `directory`."""
    return any(os.path.lexists(os.path.join(directory, n)) for n in _KEM_FILES)


def _signing_pair_contents(files: KeyFiles) -> list:
    verify_key, signing_key = _ext._mldsa_keygen()
    return [(files.verify_key, verify_key, 0o644), (files.signing_key, signing_key, 0o600)]


def _write_all(contents) -> None:
    """Writes each (path, data, mode) as a new file; all or none of them."""
    written = []
    try:
        for path, data, mode in contents:
            write_new_file(path, data, mode)
            written.append(path)
    except BaseException:
        for path in written:
            os.unlink(path)
        raise


def _add_signing_pair(directory: str) -> KeyFiles:
    """save_keypair(directory, sign=True) where a key pair is already: a
    new signing key pair beside it, once the pair is found complete."""
    _quietly(check_key_directory, directory)
    kem = [os.path.join(directory, n) for n in _KEM_FILES]
    missing = [p for p in kem if not os.path.lexists(p)]
    if missing:
        raise FileExistsError(
            errno.EEXIST,
            "refusing to add a signing key pair to an incomplete key pair "
            f"({', '.join(os.path.basename(p) for p in missing)} missing)",
            directory,
        )
    files = KeyFiles(*kem, os.path.join(directory, VERIFY_KEY_FILE), os.path.join(directory, SIGNING_KEY_FILE),
                     kept=tuple(kem))
    for path in (files.verify_key, files.signing_key):
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, "refusing to overwrite an existing key file", path)
    # The pair kept must be one that works: the right lengths, the public
    # key the one inside the secret key, a key ID that reads.
    public_key = load_public_key(files.public_key)
    secret_key = _read_key(files.secret_key, SECRET_KEY_FILE, "ML-KEM-768 secret key", _ext.ML_KEM_768_SK_LEN)
    load_key_id(files.key_id)
    start = _PUBLIC_KEY_OFFSET_IN_SECRET_KEY
    if secret_key[start:start + _ext.ML_KEM_768_PK_LEN] != public_key:
        raise ValueError(f"{files.public_key} does not belong to the secret key beside it ({files.secret_key})")
    _write_all(_signing_pair_contents(files))
    return files


def _check_length(what: str, value, length: int) -> None:
    if not isinstance(value, bytes):
        raise TypeError(f"the {what} must be bytes, not {type(value).__name__}")
    if len(value) != length:
        raise ValueError(f"the {what} is {len(value)} bytes; it must be {length}")


def _str_path(path) -> str:
    """A path given as str or os.PathLike. bytes are refused: a key passed
    where a path belongs would otherwise be repeated by the error that names
    the path (FileNotFoundError), or even become a file name."""
    fspath = os.fspath(path)
    if not isinstance(fspath, str):
        raise TypeError(f"expected a path (str or os.PathLike), not {type(path).__name__}")
    return fspath


def _quietly(function, path, *args, **kwargs):
    """function(path, ...), whose OSError does not repeat a path too long
    to be one (nor keep the error that did as its context)."""
    try:
        return function(path, *args, **kwargs)
    except OSError as e:
        if len(path) <= _LONGEST_PATH_SHOWN:
            raise
        error = type(e)(e.errno, f"{e.strerror} (a path of {len(path)} characters, not shown: it may be a key)")
    raise error


def _key_path(path, default_name: str) -> str:
    path = _str_path(path)
    return os.path.join(path, default_name) if os.path.isdir(path) else path


def _read_key(path, default_name: str, what: str, length: int) -> bytes:
    path = _key_path(path, default_name)
    with _quietly(open, path, "rb") as f:
        data = f.read(length + 1)
    if len(data) != length:
        size = os.path.getsize(path)
        raise ValueError(f"{path} is not an {what}: it holds {size} bytes, an {what} has {length}")
    return data


def _read_private_key(path, file_name: str, what: str, length: int) -> bytes:
    """_read_key for a key that must stay private: a file that others than its
    owner may read is loaded with a warning (stacklevel: the loader's caller)."""
    key = _read_key(path, file_name, what, length)
    full = _key_path(path, file_name)
    if os.stat(full).st_mode & (stat.S_IRWXG | stat.S_IRWXO):
        warnings.warn(f"{full} can be read by others than its owner (chmod 600 it)", UserWarning, stacklevel=3)
    return key


def load_public_key(path) -> bytes:
    """The ML-KEM-768 public key in the file `path` (or in public.key in the
    directory `path`); ValueError unless the file holds exactly 1184 bytes."""
    return _read_key(path, PUBLIC_KEY_FILE, "ML-KEM-768 public key", _ext.ML_KEM_768_PK_LEN)


def load_secret_key(path) -> bytes:
    """The ML-KEM-768 secret key in the file `path` (or in secret.key in the
    directory `path`); ValueError unless the file holds exactly 2400 bytes.
    A file that others than its owner may read is loaded with a warning."""
    return _read_private_key(path, SECRET_KEY_FILE, "ML-KEM-768 secret key", _ext.ML_KEM_768_SK_LEN)


def load_verify_key(path) -> bytes:
    """The ML-DSA-65 verify key in the file `path` (or in verify.key in the
    directory `path`); ValueError unless the file holds exactly 1952 bytes."""
    return _read_key(path, VERIFY_KEY_FILE, "ML-DSA-65 verify key", _signing.VERIFY_KEY_LEN)


def load_signing_key(path) -> bytes:
    """The ML-DSA-65 signing key in the file `path` (or in signing.key in the
    directory `path`); ValueError unless the file holds exactly 4032 bytes.
    A file that others than its owner may read is loaded with a warning."""
    return _read_private_key(path, SIGNING_KEY_FILE, "ML-DSA-65 signing key", _signing.SIGNING_KEY_LEN)


def load_key_id(path) -> bytes:
    """The 16-byte key ID in the file `path` (or in key_id in the directory
    `path`), stored as 32 hexadecimal digits; ValueError otherwise."""
    full = _key_path(path, KEY_ID_FILE)
    with _quietly(open, full, "rb") as f:
        text = f.read(256).strip()
    try:
        key_id = bytes.fromhex(text.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        key_id = b""
    if len(key_id) != KEY_ID_LEN:
        raise ValueError(f"{full} is not a key ID: it must hold {2 * KEY_ID_LEN} hexadecimal digits")
    return key_id


def key_id_beside(path) -> str | None:
    """The key_id file that names the secret key at `path`, as save_keypair
    leaves them: key_id in the directory `path`, or beside `path` when it is
    a file named secret.key; None otherwise (a key file of another name may
    share its directory with another pair's key_id). A secret key is known
    by this file alone; nothing is derived from the key itself to tell which
    pair it belongs to."""
    path = _str_path(path)
    if os.path.isdir(path):
        directory = path
    elif os.path.basename(path) == SECRET_KEY_FILE:
        directory = os.path.dirname(path)
    else:
        return None
    beside = os.path.join(directory, KEY_ID_FILE)
    return beside if os.path.isfile(beside) else None



def public_key_id_path(path) -> str:
    """Where the key_id of a public key given by its path is kept: in the
    directory `path`, or beside the file `path` (it may not exist)."""
    path = os.fspath(path)
    return os.path.join(path if os.path.isdir(path) else os.path.dirname(path), KEY_ID_FILE)


# ---------------------------------------------------------------------------
# Key arguments: what the package's functions take as secret_key=,
# public_key= and verify_key= (the key's bytes, or the path of its file or
# of the directory holding it), and the key ID that goes with a key given by
# its path.
# ---------------------------------------------------------------------------


def _key_argument(value, load, refusal: str) -> bytes:
    """bytes as they are; a str or path-like loaded by `load`; TypeError
    (`refusal` and the type given) for anything else."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, (str, os.PathLike)):
        return load(value)
    raise TypeError(f"{refusal}, not {type(value).__name__}")


def resolve_secret_key(secret_key) -> bytes | None:
    """secret_key=: bytes as they are; a str or path-like names a key file
    (or the directory of one) to load."""
    if secret_key is None:
        return None
    return _key_argument(secret_key, load_secret_key, "secret_key must be bytes or the path of a key file")


def resolve_public_key(where: str, public_key) -> bytes:
    """public_key= of `where`: bytes as they are; a str or path-like names a
    key file (or the directory of one) to load."""
    return _key_argument(public_key, load_public_key,
                         f"{where}: public_key must be bytes or the path of a key file")


def resolve_verify_key(where: str, verify_key) -> bytes | None:
    """verify_key= of `where`: bytes as they are (their length checked); a
    str or path-like names a verify key file (or the directory of one) to
    load."""
    if verify_key is None:
        return None
    key = _key_argument(verify_key, load_verify_key,
                        f"{where}: verify_key must be bytes or the path of a verify key file")
    return _signing.check_verify_key(where, key)


def key_id_check(secret_key, key_id=None) -> tuple[bytes, str] | None:
    """The key ID that the secret key given belongs to, with where it comes
    from for messages: `key_id` when given, else the key_id file of a key
    given by its path (see key_id_beside); None when neither is known."""
    if key_id is not None:
        if not isinstance(key_id, bytes):
            raise TypeError(f"key_id must be bytes, not {type(key_id).__name__}")
        if len(key_id) != KEY_ID_LEN:
            raise ValueError(f"key_id must be {KEY_ID_LEN} bytes")
        return key_id, "the key_id given"
    if isinstance(secret_key, (str, os.PathLike)):
        beside = key_id_beside(secret_key)
        if beside is not None:
            return load_key_id(beside), beside
    return None


def public_key_id(where: str, public_key, key_id) -> bytes:
    """The key ID to write with the public key given to `where`: `key_id`
    when given, else the key_id file beside a public key given by its path
    (in its directory, or the directory given)."""
    if key_id is not None:
        if not isinstance(key_id, bytes):
            raise TypeError(f"{where}: key_id must be bytes, not {type(key_id).__name__}")
        return key_id
    if isinstance(public_key, (str, os.PathLike)):
        beside = public_key_id_path(public_key)
        if os.path.isfile(beside):
            return load_key_id(beside)
        raise ValueError(f"{where}: no key ID for the new key: pass key_id, or keep the key_id file beside the "
                         f"public key ({beside})")
    raise TypeError(f"{where}: key_id is required when public_key is given as bytes")


__all__ = ["KeyFiles", "save_keypair", "load_public_key", "load_secret_key", "load_key_id", "load_signing_key",
           "load_verify_key"]
