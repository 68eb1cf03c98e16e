"""ML-DSA-65 signatures against an independent implementation (dilithium-py,
pure Python FIPS 204): keys and signatures made here are accepted there and
the other way round, both sides sign pure ML-DSA with the empty context
string, and the private functions that reach the primitives never repeat an
argument in an error message."""

import pytest
from dilithium_py.ml_dsa import ML_DSA_65

import yalm

ext = getattr(yalm, "yalm", yalm)  # the compiled module in both setups

PK_LEN, SK_LEN, SIG_LEN = 1952, 4032, 3309
MESSAGES = [b"", b"x", bytes(range(256)) * 40]


@pytest.fixture(scope="module")
def ours():
    return ext._mldsa_keygen()


@pytest.fixture(scope="module")
def theirs():
    return ML_DSA_65.keygen()


def test_signed_here_verifies_there(ours):
    pk, sk = ours
    assert (len(pk), len(sk)) == (PK_LEN, SK_LEN)
    # The secret key holds what the public key is computed from.
    assert ML_DSA_65.pk_from_sk(sk) == pk
    for m in MESSAGES:
        sig = ext._mldsa_sign(sk, m)
        assert len(sig) == SIG_LEN
        assert ML_DSA_65.verify(pk, m, sig)
        assert not ML_DSA_65.verify(pk, m + b"\0", sig)
        # Signed with the empty context string, not any other.
        assert not ML_DSA_65.verify(pk, m, sig, ctx=b"\0")
    # Hedged: the same message signs differently each time.
    assert ext._mldsa_sign(sk, b"x") != ext._mldsa_sign(sk, b"x")


def test_signed_there_verifies_here(theirs):
    pk, sk = theirs
    for m in MESSAGES:
        for deterministic in (False, True):
            sig = ML_DSA_65.sign(sk, m, deterministic=deterministic)
            assert ext._mldsa_verify(pk, m, sig) is True
            assert ext._mldsa_verify(pk, m + b"\0", sig) is False
        assert ext._mldsa_verify(pk, m, ML_DSA_65.sign(sk, m, ctx=b"yalm")) is False
    # Their secret key signs here, and they accept the result.
    sig = ext._mldsa_sign(sk, b"x")
    assert ML_DSA_65.verify(pk, b"x", sig)
    assert ext._mldsa_verify(pk, b"x", sig) is True


SECRET = bytes([0xA5]) * SK_LEN
PUBLIC = bytes([0x5A]) * PK_LEN


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ext._mldsa_keygen(SECRET), TypeError, "_mldsa_keygen() takes exactly 0 arguments (1 given)"),
        (lambda: ext._mldsa_sign(SECRET), TypeError, "_mldsa_sign() takes exactly 2 arguments (1 given)"),
        (lambda: ext._mldsa_sign(secret_key=SECRET, message=b"m"), TypeError,
         "_mldsa_sign() takes no keyword arguments"),
        (lambda: ext._mldsa_sign(bytearray(SECRET), b"m"), TypeError,
         "_mldsa_sign(): secret_key must be bytes, not bytearray"),
        (lambda: ext._mldsa_sign(SECRET, "m"), TypeError, "_mldsa_sign(): message must be bytes, not str"),
        (lambda: ext._mldsa_sign(SECRET[:-1], b"m"), RuntimeError, "ML-DSA-65 secret key has the wrong length"),
        (lambda: ext._mldsa_verify(PUBLIC, b"m"), TypeError, "_mldsa_verify() takes exactly 3 arguments (2 given)"),
        (lambda: ext._mldsa_verify(PUBLIC, b"m", None), TypeError,
         "_mldsa_verify(): signature must be bytes, not NoneType"),
        (lambda: ext._mldsa_verify(PUBLIC + b"\0", b"m", bytes(SIG_LEN)), RuntimeError,
         "ML-DSA-65 public key has the wrong length"),
    ],
)
def test_argument_errors_name_no_value(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_signature_of_wrong_length_does_not_verify(ours):
    pk, sk = ours
    sig = ext._mldsa_sign(sk, b"m")
    for bad in (b"", sig[:-1], sig + b"\0"):
        assert ext._mldsa_verify(pk, b"m", bad) is False
