"""The typed errors: each kind raised by a real trigger, as its class (a
RuntimeError as before, with the same message) carrying the column, row and
path it concerns."""

import pathlib
import pickle
import re

import pytest

import yalm
from layout import FOOTER
from messages import NEEDS_KEY_ARGUMENT_TEXT, NEEDS_KEY_TEXT, TAMPERED_TEXT
from test_signed_files import BAD_SIGNATURE, CHANGED, NOT_SIGNED
from test_signed_reading import altered

pd = pytest.importorskip("pandas")
ext = yalm.yalm


@pytest.fixture(scope="module")
def other_pair():
    return yalm.keygen(), yalm.generate_key_id()


@pytest.fixture(scope="module")
def signer():
    return ext._mldsa_keygen()


@pytest.fixture
def encrypted(tmp_path, public_key, key_id, signer):
    """A signed file with an encrypted column "ssn"."""
    at = tmp_path / "e.yalm"
    frame = pd.DataFrame({"id": pd.array(range(50), dtype="int32"), "ssn": [f"ssn-{i}" for i in range(50)]})
    yalm.write_table(at, frame, ["ssn"], public_key=public_key, key_id=key_id, signing_key=signer[1])
    return str(at)


def truncated(at, **_):
    with open(at, "r+b") as f:
        f.truncate(10)
    yalm.Reader(at)


def other_secret_key(at, other_pair, **_):
    with yalm.Reader(at) as r:
        r.set_secret_key(other_pair[0][1])
        r.query(columns=["ssn"])


def no_key(at, **_):
    yalm.Reader(at).query(columns=["ssn"])


def no_key_argument(at, **_):
    yalm.read_pandas(at, columns=["ssn"])


def other_key_id(at, other_pair, **_):
    yalm.read_pandas(at, secret_key=other_pair[0][1], key_id=other_pair[1])


def other_signer(at, **_):
    yalm.Reader(at, verify_key=ext._mldsa_keygen()[0])


def unsigned(at, other_pair, signer):
    frame = pd.DataFrame({"id": pd.array([1], dtype="int32")})
    yalm.write_table(at, frame, public_key=other_pair[0][0], key_id=other_pair[1])
    yalm.Reader(at, verify_key=signer[0])


def signature_altered(at, signer, **_):
    data = bytearray(pathlib.Path(at).read_bytes())
    data[-FOOTER.size - 10] ^= 0x01  # in the signature itself, just before the footer
    pathlib.Path(at).write_bytes(bytes(data))
    yalm.Reader(at, verify_key=signer[0])


def changed_after_signing(at, signer, **_):
    altered(pathlib.Path(at))
    with yalm.Reader(at, verify_key=signer[0]) as r:
        r.query()


@pytest.mark.parametrize(
    "trigger, cls, message, column",
    [
        (truncated, yalm.CorruptFileError, "File too small to contain footer", None),
        (other_secret_key, yalm.AuthenticationError, TAMPERED_TEXT, "ssn"),
        (no_key, yalm.KeyRequiredError, NEEDS_KEY_TEXT, "ssn"),
        (no_key_argument, yalm.KeyRequiredError, NEEDS_KEY_ARGUMENT_TEXT, "ssn"),
        (other_key_id, yalm.SecretKeyMismatchError, "{path}: this file was written for key ID ", None),
        (other_signer, yalm.KeyMismatchError, "File signed by key ID ", None),
        (unsigned, yalm.AuthenticationError, NOT_SIGNED, None),
        (signature_altered, yalm.AuthenticationError, BAD_SIGNATURE, None),
        (changed_after_signing, yalm.AuthenticationError, CHANGED, None),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_each_kind_is_raised_as_its_class(encrypted, other_pair, signer, trigger, cls, message, column):
    with pytest.raises(cls) as caught:
        trigger(encrypted, other_pair=other_pair, signer=signer)
    error = caught.value
    assert isinstance(error, yalm.YalmError) and isinstance(error, RuntimeError)
    # The key ID check of a secret key has always been a ValueError, the rest never.
    assert isinstance(error, ValueError) == (cls is yalm.SecretKeyMismatchError)
    assert re.match(re.escape(message.format(path=encrypted)) + ("" if message.endswith(" ") else "$"), str(error))
    assert (error.column, error.row, error.path) == (column, None, encrypted)
    copy = pickle.loads(pickle.dumps(error))  # as Dask's workers hand it back
    assert (type(copy), str(copy), copy.column, copy.path) == (cls, str(error), column, encrypted)

