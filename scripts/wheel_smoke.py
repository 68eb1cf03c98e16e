"""Checks an installed yalm wheel: imports it from outside the source tree,
writes a small file with a clear and an encrypted column and reads it back,
with and without the secret key. Run by `make wheel` in a fresh environment
that holds only the wheel (none of the optional extras)."""

import importlib.metadata
import os
import sys
import tempfile

import yalm

DISTRIBUTION = "yalm-pqc"

# The installed copy, not the sources' python/yalm.
assert os.path.commonpath([yalm.__file__, sys.prefix]) == sys.prefix, f"not the installed package: {yalm.__file__}"
assert importlib.metadata.version(DISTRIBUTION) == yalm.__version__

ids, secrets = [1, 2, 3], ["111-22-3333", "222-33-4444", "333-44-5555"]
public_key, secret_key = yalm.keygen()
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "smoke.yalm")
    with yalm.Writer(path, ["id", "ssn"], ["int32", "string"], ["ssn"], public_key, yalm.generate_key_id()) as w:
        w.write_batch({"id": ids, "ssn": secrets}, len(ids))
    with yalm.Reader(path) as reader:
        assert reader.query(columns=["id"])["id"] == ids
        reader.set_secret_key(secret_key)
        assert reader.query(where={"id": 2})["ssn"] == secrets[1:2]
print(f"{DISTRIBUTION} {yalm.__version__} wheel works on Python {sys.version.split()[0]}: {yalm.__file__}")
