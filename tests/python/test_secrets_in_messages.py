"""No error carries key material or an encrypted value: every public function
and method called with arguments of the wrong type or number raises an error
whose text (str and repr, notes, and every chained cause and context, with
the values such errors keep) names arguments and types only. A log that
records the error records no secret."""

import contextlib
import io
import types

import pytest

import yalm

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")
pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")
pytest.importorskip("pyarrow")

from yalm import cli  # noqa: E402

PLAINTEXTS = [f"plaintext-{i}-of-an-ssn" for i in range(3)]
NAMES, TYPES, PQC = ["id", "ssn"], ["int32", "string"], ["ssn"]
BATCH = {"id": [1, 2, 3], "ssn": PLAINTEXTS}


def texts_of(error):
    """Everything an error shows or holds, through its causes and contexts."""
    texts, seen, todo = [], set(), [error]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        texts += [str(e), repr(e), *map(repr, e.args), *map(str, getattr(e, "__notes__", []))]
        # UnicodeError keeps the text it failed on, OSError the paths.
        texts += [repr(getattr(e, a)) for a in ("object", "filename", "filename2") if getattr(e, a, None) is not None]
        todo += [e.__cause__, e.__context__]
    return "\n".join(texts)


def pieces(secret: bytes):
    """Pieces of `secret` from both ends as it could show in a text: hex, the
    inside of its repr, and its bytes decoded as a file name or as UTF-8."""
    forms = [secret.hex(), repr(secret)[2:-1], secret.decode("utf-8", "surrogateescape"),
             secret.decode("utf-8", "replace")]
    return [p for f in forms for p in (f[:12], f[-12:])]


# An ML-DSA-65 signing key pair, and the files of another one.
VERIFY_KEY, SIGNING_KEY = getattr(yalm, "yalm", yalm)._mldsa_keygen()


class CliError(Exception):
    """What the command line printed to stderr, raised to be checked."""


def cli_error(*argv):
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        status = cli.main(list(argv))
    assert status == 1
    raise CliError(err.getvalue())


@pytest.fixture
def ctx(tmp_path, key_pair, key_id, open_reader):
    pk, sk = key_pair
    data = str(tmp_path / "data.yalm")
    with yalm.Writer(data, NAMES, TYPES, PQC, pk, key_id) as w:
        w.write_batch(BATCH, 3)
    keys = yalm.save_keypair(tmp_path / "keys", pk, sk, key_id)
    signed_keys = str(tmp_path / "signed-keys")
    yalm.save_keypair(signed_keys, pk, sk, key_id, sign=True)

    def new_writer(**changes):
        args = dict(path=str(tmp_path / "new.yalm"), column_names=NAMES, column_types=TYPES, pqc_columns=PQC,
                    public_key=pk, key_id=key_id)
        return yalm.Writer(**dict(args, **changes))

    c = types.SimpleNamespace(
        pk=pk, sk=sk, kid=key_id, data=data, keys=keys, dir=str(tmp_path / "more-keys"), new_writer=new_writer,
        out=str(tmp_path / "out.yalm"), w=new_writer(path=str(tmp_path / "open.yalm")), r=open_reader(data),
        signing_key=SIGNING_KEY, verify_key=VERIFY_KEY, signed_keys=signed_keys,
        frame=pd.DataFrame({"id": np.arange(3, dtype="int32"), "ssn": PLAINTEXTS}), csv=str(tmp_path / "data.csv"),
    )
    c.frame.to_csv(c.csv, index=False)
    yield c
    c.w.close()
    c.r.close()


CALLS = [
    # the module's functions
    ("keygen(sk)", TypeError, lambda c: yalm.keygen(c.sk)),
    ("keygen(key=sk)", TypeError, lambda c: yalm.keygen(key=c.sk)),
    ("generate_key_id(kid)", TypeError, lambda c: yalm.generate_key_id(c.kid)),
    # Writer(...)
    ("Writer public_key bytearray", TypeError, lambda c: c.new_writer(public_key=bytearray(c.pk))),
    ("Writer public_key hex", TypeError, lambda c: c.new_writer(public_key=c.pk.hex())),
    ("Writer key_id list", TypeError, lambda c: c.new_writer(key_id=list(c.kid))),
    ("Writer key_id hex", TypeError, lambda c: c.new_writer(key_id=c.kid.hex())),
    ("Writer path memoryview", TypeError, lambda c: c.new_writer(path=memoryview(c.sk))),
    ("Writer keys as names", TypeError, lambda c: c.new_writer(column_names=[c.pk, c.kid, 1])),
    ("Writer without key_id", TypeError, lambda c: yalm.Writer(c.out, NAMES, TYPES, PQC, c.pk)),
    ("Writer one argument too many", TypeError, lambda c: yalm.Writer(c.out, NAMES, TYPES, PQC, c.pk, c.kid, c.sk)),
    ("Writer unknown keyword", TypeError, lambda c: c.new_writer(secret_key=c.sk)),
    ("Writer pqc_widths by position", TypeError,
     lambda c: yalm.Writer(c.out, NAMES, TYPES, PQC, c.pk, c.kid, {"ssn": 16})),
    ("Writer pqc_widths bytes", TypeError, lambda c: c.new_writer(pqc_widths=c.sk)),
    ("Writer pqc_widths width bytes", TypeError, lambda c: c.new_writer(pqc_widths={"ssn": c.sk})),
    ("Writer pqc_widths width too large", ValueError, lambda c: c.new_writer(pqc_widths={"ssn": 2**70})),
    ("Writer pqc_widths of a clear column", KeyError, lambda c: c.new_writer(pqc_widths={"id": 16})),
    ("Writer nullable by position", TypeError,
     lambda c: yalm.Writer(c.out, NAMES, TYPES, PQC, c.pk, c.kid, None, ["id"])),
    ("Writer nullable bytes", TypeError, lambda c: c.new_writer(nullable=c.sk)),
    ("Writer nullable names bytes", TypeError, lambda c: c.new_writer(nullable=[c.sk])),
    # write_batch
    ("num_rows None", TypeError, lambda c: c.w.write_batch(BATCH, None)),
    ("num_rows float", TypeError, lambda c: c.w.write_batch(BATCH, 3.0)),
    ("num_rows numpy float", TypeError, lambda c: c.w.write_batch(BATCH, np.float64(3))),
    ("num_rows str", TypeError, lambda c: c.w.write_batch(BATCH, "3")),
    ("num_rows negative", TypeError, lambda c: c.w.write_batch(BATCH, -3)),
    ("num_rows missing", TypeError, lambda c: c.w.write_batch(BATCH)),
    ("write_batch one argument too many", TypeError, lambda c: c.w.write_batch(BATCH, 3, c.sk)),
    ("write_batch unknown keyword", TypeError, lambda c: c.w.write_batch(BATCH, 3, key=c.sk)),
    ("write_batch columns twice", TypeError, lambda c: c.w.write_batch(BATCH, columns=BATCH)),
    ("columns as pairs", TypeError, lambda c: c.w.write_batch(list(BATCH.items()), 3)),
    ("columns keyed by int", TypeError, lambda c: c.w.write_batch({1: PLAINTEXTS}, 3)),
    ("write_batch on another object", TypeError, lambda c: yalm.Writer.write_batch(c.sk, BATCH, 3)),
    ("plaintexts in an int32 column", TypeError, lambda c: c.w.write_batch({"id": PLAINTEXTS, "ssn": PLAINTEXTS}, 3)),
    ("int among plaintexts", TypeError, lambda c: c.w.write_batch({"id": [1, 2, 3], "ssn": PLAINTEXTS[:2] + [7]}, 3)),
    ("plaintexts with lone surrogates", RuntimeError,
     lambda c: c.w.write_batch({"id": [1, 2, 3], "ssn": [p + "\ud800" for p in PLAINTEXTS]}, 3)),
    ("plaintexts not UTF-8", RuntimeError,
     lambda c: c.w.write_batch({"id": [1, 2, 3], "ssn": [p.encode() + b"\xff" for p in PLAINTEXTS]}, 3)),
    ("plaintexts too long", RuntimeError,
     lambda c: c.w.write_batch({"id": [1, 2, 3], "ssn": [p * 20 for p in PLAINTEXTS]}, 3)),
    ("plaintexts ending in a zero byte", RuntimeError,
     lambda c: c.w.write_batch({"id": [1, 2, 3], "ssn": [p + "\0" for p in PLAINTEXTS]}, 3)),
    ("plaintexts fewer than num_rows", RuntimeError, lambda c: c.w.write_batch(BATCH, 4)),
    # the rest of the Writer
    ("close(sk)", TypeError, lambda c: c.w.close(c.sk)),
    ("__enter__(sk)", TypeError, lambda c: c.w.__enter__(c.sk)),
    ("__exit__ of one argument", TypeError, lambda c: c.w.__exit__(c.sk)),
    ("__exit__ of four arguments", TypeError, lambda c: c.w.__exit__(None, None, None, c.sk)),
    ("Writer __repr__(sk)", TypeError, lambda c: c.w.__repr__(c.sk)),
    ("Writer durable a key", TypeError, lambda c: c.new_writer(durable=c.sk)),
    ("Writer path getter on a key", TypeError, lambda c: yalm.Writer.path.fget(c.sk)),
    # Reader(...)
    ("Reader path memoryview", TypeError, lambda c: yalm.Reader(memoryview(c.sk))),
    ("Reader path list", TypeError, lambda c: yalm.Reader(list(c.sk))),
    ("Reader one argument too many", TypeError, lambda c: yalm.Reader(c.data, c.sk)),
    ("Reader unknown keyword", TypeError, lambda c: yalm.Reader(c.data, secret_key=c.sk)),
    # set_secret_key
    ("secret_key bytearray", TypeError, lambda c: c.r.set_secret_key(bytearray(c.sk))),
    ("secret_key hex", TypeError, lambda c: c.r.set_secret_key(c.sk.hex())),
    ("secret_key repr", TypeError, lambda c: c.r.set_secret_key(repr(c.sk))),
    ("secret_key list", TypeError, lambda c: c.r.set_secret_key(list(c.sk))),
    ("secret_key memoryview", TypeError, lambda c: c.r.set_secret_key(memoryview(c.sk))),
    ("secret_key numpy", TypeError, lambda c: c.r.set_secret_key(np.frombuffer(c.sk, dtype="uint8"))),
    ("secret_key twice", TypeError, lambda c: c.r.set_secret_key(c.sk, c.sk)),
    ("secret_key unknown keyword", TypeError, lambda c: c.r.set_secret_key(key=c.sk)),
    ("set_secret_key on another object", TypeError, lambda c: yalm.Reader.set_secret_key(c.pk, c.sk)),
    ("set_secret_key without self", TypeError, lambda c: yalm.Reader.set_secret_key(secret_key=c.sk)),
    ("set_secret_key key_id a key", ValueError, lambda c: c.r.set_secret_key(c.sk, key_id=c.sk)),
    ("set_secret_key key_id hex", TypeError, lambda c: c.r.set_secret_key(c.sk, key_id=c.sk.hex())),
    # queries and the rest of the Reader
    ("query where bytes", TypeError, lambda c: c.r.query(c.sk)),
    ("query where value bytes", ValueError, lambda c: c.r.query({"id": c.sk})),
    ("query one argument too many", TypeError, lambda c: c.r.query({}, None, c.sk)),
    ("query unknown keyword", TypeError, lambda c: c.r.query(where={}, secret_key=c.sk)),
    ("query columns bytes", TypeError, lambda c: c.r.query(columns=c.sk)),
    ("read_structural(sk)", TypeError, lambda c: c.r.read_structural(c.sk)),
    ("info(sk)", TypeError, lambda c: c.r.info(c.sk)),
    ("schema(sk)", TypeError, lambda c: c.r.schema(c.sk)),
    ("total_rows(sk)", TypeError, lambda c: c.r.total_rows(c.sk)),
    ("Reader __repr__(sk)", TypeError, lambda c: c.r.__repr__(c.sk)),
    ("Reader __exit__(sk)", TypeError, lambda c: c.r.__exit__(c.sk)),
    ("to_pandas where bytes", TypeError, lambda c: c.r.to_pandas(c.sk)),
    ("to_pandas where value bytes", ValueError, lambda c: c.r.to_pandas(where={"id": c.sk})),
    ("to_pandas columns bytes", TypeError, lambda c: c.r.to_pandas(columns=c.sk)),
    ("to_pandas one argument too many", TypeError, lambda c: c.r.to_pandas(None, None, c.sk)),
    ("to_arrow where value bytes", ValueError, lambda c: c.r.to_arrow(where={"id": c.sk})),
    ("to_arrow unknown keyword", TypeError, lambda c: c.r.to_arrow(secret_key=c.sk)),
    # filters: a plaintext or a key given as a filter value is never echoed
    ("filters < on an encrypted column", ValueError, lambda c: c.r.query(filters=[("ssn", "<", PLAINTEXTS[0])])),
    ("filters not in on an encrypted column", ValueError,
     lambda c: c.r.to_pandas(filters=[("ssn", "not in", PLAINTEXTS)])),
    ("filters is_null with a value", ValueError, lambda c: c.r.query(filters=[("ssn", "is_null", PLAINTEXTS[0])])),
    ("filters plaintext as the op", ValueError, lambda c: c.r.query(filters=[("ssn", PLAINTEXTS[0])])),
    ("filters plaintext as the op of a clear column", ValueError,
     lambda c: c.r.to_arrow(filters=[("id", PLAINTEXTS[0], 1)])),
    ("filters in with one plaintext", ValueError, lambda c: c.r.query(filters=[("ssn", "in", PLAINTEXTS[0])])),
    ("filters key bytes on an encrypted column", ValueError, lambda c: c.r.query(filters=[("ssn", "==", c.sk)])),
    ("filters key bytes on a clear column", ValueError, lambda c: c.r.to_arrow(filters=[("id", ">", c.sk)])),
    ("filters a tuple", TypeError, lambda c: c.r.query(filters=("ssn", "==", PLAINTEXTS[0]))),
    ("filters a dict", TypeError, lambda c: c.r.query(filters={"ssn": PLAINTEXTS[0]})),
    ("filters a term of bytes", ValueError, lambda c: c.r.query(filters=[c.sk])),
    ("filters plaintext in a list of ints", ValueError,
     lambda c: yalm.read_pandas(c.data, secret_key=c.sk, filters=[("id", "in", [1, PLAINTEXTS[0]])])),
    ("where plaintext on an encrypted column", ValueError, lambda c: c.r.query(where={"ssn": PLAINTEXTS[0]})),
    ("yalm query --where < on an encrypted column", CliError,
     lambda c: cli_error("query", c.data, "--secret-key", c.keys.secret_key, "--where", f"ssn < {PLAINTEXTS[0]}")),
    ("yalm query --where quote not closed", CliError,
     lambda c: cli_error("query", c.data, "--secret-key", c.keys.secret_key, "--where", f"ssn in '{PLAINTEXTS[0]}")),
    ("yalm query --where without an op", CliError,
     lambda c: cli_error("query", c.data, "--where", PLAINTEXTS[0])),
    ("yalm query --where plaintext as a number", CliError,
     lambda c: cli_error("query", c.data, "--where", f"id in 1,{PLAINTEXTS[0]}")),
    ("yalm query --where plaintext after a term", CliError,
     lambda c: cli_error("query", c.data, "--secret-key", c.keys.secret_key, "--where",
                         f"ssn == {PLAINTEXTS[0]} {PLAINTEXTS[1]}")),
    ("yalm query --where plaintext as a name before or", CliError,
     lambda c: cli_error("query", c.data, "--where", f"{PLAINTEXTS[0]} or id == 1")),
    ("yalm query --where plaintext in a group not closed", CliError,
     lambda c: cli_error("query", c.data, "--secret-key", c.keys.secret_key, "--where", f"(ssn == {PLAINTEXTS[0]}")),
    # write_table
    ("write_table public_key bytearray", TypeError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=bytearray(c.pk), key_id=c.kid)),
    ("write_table key_id hex", TypeError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk, key_id=c.kid.hex())),
    ("write_table durable a key", TypeError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk, key_id=c.kid, durable=c.sk)),
    ("write_table keys by position", TypeError, lambda c: yalm.write_table(c.out, c.frame, PQC, c.pk, c.kid)),
    ("write_table without key_id", TypeError, lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk)),
    ("write_table int among plaintexts", TypeError,
     lambda c: yalm.write_table(c.out, pd.DataFrame({"ssn": PLAINTEXTS + [4]}), PQC, public_key=c.pk, key_id=c.kid)),
    ("write_table plaintexts too long", RuntimeError,
     lambda c: yalm.write_table(c.out, c.frame.assign(ssn=[p * 20 for p in PLAINTEXTS]), PQC, public_key=c.pk,
                                key_id=c.kid, pqc_width=256)),
    ("write_table pqc_width bytes", TypeError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk, key_id=c.kid, pqc_width=c.sk)),
    ("write_table pqc_width of bytes", TypeError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk, key_id=c.kid, pqc_width={"ssn": c.sk})),
    ("write_table plaintexts longer than pqc_width", RuntimeError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk, key_id=c.kid, pqc_width=8)),
    # read_pandas and read_arrow
    ("read_pandas secret_key bytearray", TypeError, lambda c: yalm.read_pandas(c.data, secret_key=bytearray(c.sk))),
    ("read_pandas secret_key hex", OSError, lambda c: yalm.read_pandas(c.data, secret_key=c.sk.hex())),
    ("read_pandas secret_key repr", OSError, lambda c: yalm.read_pandas(c.data, secret_key=repr(c.sk))),
    ("read_pandas key as paths", TypeError, lambda c: yalm.read_pandas(c.sk)),
    ("read_arrow secret_key list", TypeError, lambda c: yalm.read_arrow(c.data, secret_key=list(c.sk))),
    ("read_arrow where value bytes", ValueError,
     lambda c: yalm.read_arrow(c.data, secret_key=c.sk, where={"id": c.sk})),
    ("read_pandas key_id a key", ValueError, lambda c: yalm.read_pandas(c.data, secret_key=c.sk, key_id=c.sk)),
    ("read_arrow key_id list", TypeError, lambda c: yalm.read_arrow(c.data, secret_key=c.sk, key_id=list(c.sk))),
    ("read_arrow one argument too many", TypeError,
     lambda c: yalm.read_arrow(c.data, c.sk, None, None, False, c.sk)),
    # rekey
    ("rekey secret_key bytearray", TypeError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=bytearray(c.sk), public_key=c.pk, key_id=c.kid)),
    ("rekey secret_key hex", OSError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk.hex(), public_key=c.pk, key_id=c.kid)),
    ("rekey secret_key the public key", RuntimeError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.pk, public_key=c.pk, key_id=c.kid)),
    ("rekey public_key bytearray", TypeError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=bytearray(c.pk), key_id=c.kid)),
    ("rekey public_key the secret key", RuntimeError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.sk, key_id=c.kid)),
    ("rekey key_id a key", RuntimeError, lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.pk, key_id=c.sk)),
    ("rekey key_id hex", TypeError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.pk, key_id=c.kid.hex())),
    ("rekey secret_key_id a key", ValueError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.pk, key_id=c.kid, secret_key_id=c.sk)),
    ("rekey without key_id", TypeError, lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.pk)),
    ("rekey keys by position", TypeError, lambda c: yalm.rekey(c.data, c.out, c.sk, c.pk, c.kid)),
    ("rekey durable a key", TypeError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.pk, key_id=c.kid, durable=c.sk)),
    ("rekey key as the input path", TypeError,
     lambda c: yalm.rekey(c.sk, c.out, secret_key=c.sk, public_key=c.pk, key_id=c.kid)),
    ("_rekey key as the input path", TypeError, lambda c: yalm.yalm._rekey(c.sk, c.out, c.sk, c.pk, c.kid)),
    ("_rekey keys swapped", RuntimeError, lambda c: yalm.yalm._rekey(c.data, c.out, c.pk, c.sk, c.kid)),
    ("_rekey one argument too many", TypeError,
     lambda c: yalm.yalm._rekey(c.data, c.out, c.sk, c.pk, c.kid, c.signing_key, c.sk)),
    ("yalm rekey --secret-key HEX", CliError,
     lambda c: cli_error("rekey", c.data, c.out, "--secret-key", c.sk.hex(), "--public-key", c.keys.public_key)),
    ("yalm rekey --key-id a key", CliError,
     lambda c: cli_error("rekey", c.data, c.out, "--secret-key", c.keys.secret_key, "--public-key",
                         c.keys.public_key, "--key-id", c.sk.hex())),
    # key files
    ("save_keypair public key bytearray", TypeError, lambda c: yalm.save_keypair(c.dir, bytearray(c.pk), c.sk)),
    ("save_keypair secret key hex", TypeError, lambda c: yalm.save_keypair(c.dir, c.pk, c.sk.hex())),
    ("save_keypair key_id hex", TypeError, lambda c: yalm.save_keypair(c.dir, c.pk, c.sk, c.kid.hex())),
    ("save_keypair keys swapped", ValueError, lambda c: yalm.save_keypair(c.dir, c.sk, c.pk)),
    ("save_keypair key as directory", TypeError, lambda c: yalm.save_keypair(c.sk)),
    ("save_keypair hex key as directory", OSError, lambda c: yalm.save_keypair(c.sk.hex())),
    ("load_secret_key(sk)", TypeError, lambda c: yalm.load_secret_key(c.sk)),
    ("load_secret_key(hex)", OSError, lambda c: yalm.load_secret_key(c.sk.hex())),
    ("load_secret_key(bytearray)", TypeError, lambda c: yalm.load_secret_key(bytearray(c.sk))),
    ("load_secret_key one argument too many", TypeError, lambda c: yalm.load_secret_key(c.keys.secret_key, c.sk)),
    ("load_public_key(pk)", TypeError, lambda c: yalm.load_public_key(c.pk)),
    ("load_key_id(kid)", TypeError, lambda c: yalm.load_key_id(c.kid)),
    # the command line
    ("yalm query --secret-key HEX", CliError, lambda c: cli_error("query", c.data, "--secret-key", c.sk.hex())),
    ("yalm import plaintexts longer than --width", CliError,
     lambda c: cli_error("import", c.csv, c.out, "--public-key", c.keys.public_key, "--encrypt", "ssn",
                         "--width", "ssn=8")),
    ("yalm import plaintexts not of their --dtype", CliError,
     lambda c: cli_error("import", c.csv, c.out, "--public-key", c.keys.public_key, "--dtype", "ssn=date32")),
    # signed files
    ("Writer signing_key bytearray", TypeError, lambda c: c.new_writer(signing_key=bytearray(c.signing_key))),
    ("Writer signing_key hex", TypeError, lambda c: c.new_writer(signing_key=c.signing_key.hex())),
    ("Writer signing_key cut short", ValueError, lambda c: c.new_writer(signing_key=c.signing_key[:-1])),
    ("Writer signing_key the verify key", ValueError, lambda c: c.new_writer(signing_key=c.verify_key)),
    ("Writer signing_key a KEM secret key", ValueError, lambda c: c.new_writer(signing_key=c.sk)),
    ("compiled Writer _signing_key bytearray", TypeError,
     lambda c: yalm.yalm.Writer(c.out, NAMES, TYPES, PQC, c.pk, c.kid, _signing_key=bytearray(c.signing_key))),
    ("compiled Writer _signing_key cut short", RuntimeError,
     lambda c: yalm.yalm.Writer(c.out, NAMES, TYPES, PQC, c.pk, c.kid, _signing_key=c.signing_key[:-1])),
    ("write_table signing_key hex", TypeError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk, key_id=c.kid, signing_key=c.signing_key.hex())),
    ("write_table signing_key cut short", ValueError,
     lambda c: yalm.write_table(c.out, c.frame, PQC, public_key=c.pk, key_id=c.kid, signing_key=c.signing_key[1:])),
    ("Reader verify_key the signing key", ValueError, lambda c: yalm.Reader(c.data, verify_key=c.signing_key)),
    ("Reader verify_key list", TypeError, lambda c: yalm.Reader(c.data, verify_key=list(c.verify_key))),
    ("Reader verify_key of an unsigned file", RuntimeError, lambda c: yalm.Reader(c.data, verify_key=c.verify_key)),
    ("_verify_signature memoryview", TypeError, lambda c: c.r._verify_signature(memoryview(c.verify_key))),
    ("save_keypair sign a key", TypeError, lambda c: yalm.save_keypair(c.dir, sign=c.signing_key)),
    ("load_signing_key(key)", TypeError, lambda c: yalm.load_signing_key(c.signing_key)),
    ("load_signing_key(hex)", OSError, lambda c: yalm.load_signing_key(c.signing_key.hex())),
    ("load_verify_key(key)", TypeError, lambda c: yalm.load_verify_key(c.verify_key)),
    ("yalm import --sign-key HEX", CliError,
     lambda c: cli_error("import", c.csv, c.out, "--public-key", c.keys.public_key, "--sign-key",
                         c.signing_key.hex())),
    ("rekey signing_key a KEM secret key", ValueError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.pk, key_id=c.kid, signing_key=c.sk)),
    ("rekey signing_key hex", TypeError,
     lambda c: yalm.rekey(c.data, c.out, secret_key=c.sk, public_key=c.pk, key_id=c.kid,
                          signing_key=c.signing_key.hex())),
    ("_rekey signing_key cut short", RuntimeError,
     lambda c: yalm.yalm._rekey(c.data, c.out, c.sk, c.pk, c.kid, c.signing_key[:-1])),
    ("recover signing_key the verify key", ValueError, lambda c: yalm.recover(c.out, signing_key=c.verify_key)),
    ("_recover_file signing_key bytearray", TypeError,
     lambda c: yalm.yalm._recover_file(c.out, c.out, bytearray(c.signing_key))),
    ("yalm rekey --sign-key HEX", CliError,
     lambda c: cli_error("rekey", c.data, c.out, "--secret-key", c.keys.secret_key, "--public-key",
                         c.keys.public_key, "--sign-key", c.signing_key.hex())),
    ("yalm recover --sign-key HEX", CliError, lambda c: cli_error("recover", c.out, "--sign-key", c.signing_key.hex())),
    ("yalm verify --verify-key HEX", CliError, lambda c: cli_error("verify", c.data, "--verify-key", c.verify_key.hex())),
    ("read_pandas verify_key list", TypeError, lambda c: yalm.read_pandas(c.data, verify_key=list(c.verify_key))),
    ("read_pandas verify_key the signing key", ValueError,
     lambda c: yalm.read_pandas(c.data, verify_key=c.signing_key)),
    ("read_arrow verify_key bytearray", TypeError,
     lambda c: yalm.read_arrow(c.data, verify_key=bytearray(c.verify_key))),
    ("read_arrow verify_key hex", OSError, lambda c: yalm.read_arrow(c.data, verify_key=c.verify_key.hex())),
    ("read_pandas verify_key of an unsigned file", RuntimeError,
     lambda c: yalm.read_pandas(c.data, verify_key=c.verify_key)),
    ("yalm query --verify-key HEX", CliError, lambda c: cli_error("query", c.data, "--verify-key", c.verify_key.hex())),
    ("yalm query --verify-key of an unsigned file", CliError,
     lambda c: cli_error("query", c.data, "--verify-key", c.signed_keys)),
    ("save_keypair sign beside a key pair, signing pair there", FileExistsError,
     lambda c: yalm.save_keypair(c.signed_keys, sign=True)),
    ("yalm import --dtype of an encrypted column", CliError,
     lambda c: cli_error("import", c.csv, c.out, "--public-key", c.keys.public_key, "--encrypt", "ssn",
                         "--dtype", "ssn=int64")),
]


@pytest.mark.parametrize("error, call", [(e, f) for _, e, f in CALLS], ids=[name for name, _, _ in CALLS])
def test_no_secret_in_any_error(ctx, error, call):
    with pytest.raises(error) as info:
        call(ctx)
    text = texts_of(info.value)
    for secret in (ctx.sk, ctx.pk, ctx.kid, ctx.signing_key, ctx.verify_key):
        for piece in pieces(secret):
            assert piece not in text
    for plaintext in PLAINTEXTS:
        assert plaintext not in text
