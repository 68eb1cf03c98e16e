"""The module itself: docstring, constants, key functions, registration.

Runs against the installed package `yalm` (which re-exports the compiled
module `yalm.yalm`) or against the compiled module imported directly as
`yalm` in a development build.
"""

import glob
import hashlib
import importlib.metadata
import importlib.util
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet

import yalm

ext = getattr(yalm, "yalm", yalm)  # the compiled module in both setups

MODULE_DOC = "YALM \u2014 Quantum-Safe Columnar Storage Format\nML-KEM-768 + HKDF-SHA3-256 + AES-256-GCM"


def test_module_docstring_is_exact():
    for mod in {id(yalm): yalm, id(ext): ext}.values():
        assert mod.__doc__ == MODULE_DOC
    assert len(MODULE_DOC.encode("utf-8")) == 86
    assert MODULE_DOC.count("\n") == 1 and not MODULE_DOC.endswith("\n")


@pytest.mark.parametrize(
    "name, value",
    [("ML_KEM_768_PK_LEN", 1184), ("ML_KEM_768_SK_LEN", 2400), ("ROWS_PER_PAGE", 4096), ("ROWS_PER_RG", 100000)],
)
def test_constants(name, value):
    assert getattr(yalm, name) == value
    assert type(getattr(yalm, name)) is int


INT32 = (-(2**31), 2**31 - 1)


def test_the_facts_the_package_takes_from_the_core():
    # The column types as the schema's type byte and the value bytes define
    # them, the zstd levels, the ML-DSA-65 key lengths (FIPS 204), and the
    # signer ID: the first 16 bytes of SHAKE-256 of the verify key.
    assert ext._COLUMN_TYPES == (
        ("int32", 1, 4, INT32), ("int64", 2, 8, (-(2**63), 2**63 - 1)), ("float32", 3, 4, None),
        ("float64", 4, 8, None), ("string", 5, 0, None), ("date32", 6, 4, INT32),
    )
    assert (ext._ZSTD_MIN_LEVEL, ext._ZSTD_MAX_LEVEL, ext._ZSTD_DEFAULT_LEVEL) == (1, 19, 1)
    assert (ext._ML_DSA_65_PK_LEN, ext._ML_DSA_65_SK_LEN, ext._SIGNER_ID_LEN) == (1952, 4032, 16)
    verify_key, _ = ext._mldsa_keygen()
    assert ext._verify_key_id(verify_key) == hashlib.shake_256(verify_key).digest(16)


@pytest.mark.parametrize(
    "func, signature, doc",
    [
        ("keygen", "keygen() -> tuple", "Generate an ML-KEM-768 keypair.\nReturns (public_key_bytes, secret_key_bytes)"),
        ("generate_key_id", "generate_key_id() -> bytes", "Generate a random 16-byte key ID"),
    ],
)
def test_function_signatures_and_docstrings(func, signature, doc):
    assert getattr(yalm, func).__doc__ == f"{signature}\n\n{doc}\n"
    with pytest.raises(TypeError):
        getattr(yalm, func)(1)


def _members(cls):
    """The attributes defined by `cls` and its bases up to the compiled
    class: the package's Reader adds the data-frame methods to it."""
    members = {}
    for klass in reversed(cls.__mro__[: cls.__mro__.index(getattr(ext, cls.__name__)) + 1]):
        members.update(vars(klass))
    return members


def _docstrings():
    """The docstring of every function, class, method, property and
    property getter of the module's classes, by dotted name."""
    docs = {name: getattr(ext, name).__doc__ for name in ("keygen", "generate_key_id")}
    docs["_rekey"] = ext._rekey.__doc__
    if hasattr(yalm, "rekey"):  # the package's, absent from a bare build of the module
        docs["rekey"] = yalm.rekey.__doc__
    for cls in (yalm.Writer, yalm.Reader):
        docs[cls.__name__] = cls.__doc__
        for attr, member in _members(cls).items():
            if attr.startswith("__") and attr not in ("__init__", "__enter__", "__exit__", "__repr__"):
                continue
            if attr == "_pybind11_conduit_v1_":
                continue
            docs[f"{cls.__name__}.{attr}"] = member.__doc__
            if isinstance(member, property):
                docs[f"{cls.__name__}.{attr}.fget"] = member.fget.__doc__
    return docs


def _without_indentation(doc):
    """`doc` with the common indentation of its lines after the first
    removed, as Python 3.13 and later store the docstrings of functions
    written in Python."""
    if doc is None:
        return None
    first, newline, rest = doc.partition("\n")
    return first + newline + textwrap.dedent(rest)


def test_docstrings_are_unchanged():
    # Every callable takes (*args, **kwargs) and parses them itself, so the
    # first line of each docstring (the signature that help() shows) is
    # written out by hand: it must be what it has always been, byte for byte.
    with open(os.path.join(os.path.dirname(__file__), "data", "docstrings.json"), encoding="utf-8") as f:
        expected = {name: _without_indentation(doc.replace("{module}", ext.__name__))
                    for name, doc in json.load(f).items()}
    assert {name: _without_indentation(doc) for name, doc in _docstrings().items()} == expected


def test_version_is_the_one_in_pyproject():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml"), "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert ext.__version__ == version
    assert yalm.__version__ == version


def test_distribution_metadata():
    # The package is published as yalm-pqc (the name yalm is another
    # project's) and imported as yalm; the "all" extra names the package's
    # own extras, so it must carry the distribution name.
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    name = project["name"]
    assert name == "yalm-pqc"
    assert importlib.metadata.packages_distributions()["yalm"] == [name]
    meta = importlib.metadata.metadata(name)
    assert meta["Version"] == yalm.__version__
    assert SpecifierSet(meta["Requires-Python"]).contains(platform.python_version())
    listed = {c.rsplit(" :: ", 1)[1] for c in meta.get_all("Classifier") if c.startswith("Programming Language :: Python :: 3.")}
    assert f"{sys.version_info.major}.{sys.version_info.minor}" in listed
    (everything,) = map(Requirement, project["optional-dependencies"]["all"])
    assert everything.name == name
    assert everything.extras == set(project["optional-dependencies"]) - {"all", "test"}


def test_keygen_sizes_and_freshness():
    pair = yalm.keygen()
    assert type(pair) is tuple and len(pair) == 2
    pk, sk = pair
    assert type(pk) is bytes and len(pk) == 1184
    assert type(sk) is bytes and len(sk) == 2400
    pk2, sk2 = yalm.keygen()
    assert pk2 != pk and sk2 != sk
    # An ML-KEM-768 secret key embeds its public key at byte 1152.
    assert sk[1152 : 1152 + 1184] == pk


def test_generate_key_id_is_16_random_bytes():
    ids = [yalm.generate_key_id() for _ in range(64)]
    assert all(type(k) is bytes and len(k) == 16 for k in ids)
    assert len(set(ids)) == len(ids)
    # No bit is forced (no version nibble, no variant bits): every one of the
    # 128 bit positions takes both values over 64 draws.
    as_ints = [int.from_bytes(k, "little") for k in ids]
    always_set = ~0
    ever_set = 0
    for v in as_ints:
        always_set &= v
        ever_set |= v
    assert always_set == 0
    assert ever_set == (1 << 128) - 1


def test_registration_order():
    expected = [
        "keygen",
        "generate_key_id",
        "Writer",
        "Reader",
        "ML_KEM_768_PK_LEN",
        "ML_KEM_768_SK_LEN",
        "ROWS_PER_PAGE",
        "ROWS_PER_RG",
    ]
    names = list(vars(ext))
    assert [n for n in names if n in expected] == expected
    assert names.index("__doc__") < names.index("keygen")


def test_second_execution_registers_nothing_twice():
    before = list(vars(ext))
    again = importlib.util.module_from_spec(ext.__spec__)
    ext.__spec__.loader.exec_module(again)
    assert list(vars(again)) == before
    assert list(vars(ext)) == before
    assert len(again.keygen()[0]) == 1184


def _other_pythons():
    """One CPython of each other minor version on the machine, as
    {(major, minor): path}."""
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(pyenv_root, "versions", "3.1[1-9]*", "bin", "python3.1?")))
    candidates += [shutil.which(f"python3.{minor}") for minor in range(11, 14)]
    found = {}
    for exe in filter(None, candidates):
        try:
            out = subprocess.run(
                [exe, "-c", "import sys; print('%d %d' % sys.version_info[:2])"],
                capture_output=True, text=True, timeout=30,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0 and out.stdout.strip():
            found.setdefault(tuple(map(int, out.stdout.split())), exe)
    found.pop(sys.version_info[:2], None)
    return found


def test_import_into_other_python_version_fails_cleanly():
    others = _other_pythons()
    if not others:
        pytest.skip("no other Python version on this machine")
    script = (
        "import importlib.machinery, importlib.util, sys\n"
        "path = sys.argv[1]\n"
        "loader = importlib.machinery.ExtensionFileLoader('yalm', path)\n"
        "spec = importlib.util.spec_from_file_location('yalm', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(str(e)); print(sys.version)\n"
        "else:\n"
        "    print('imported')\n"
    )
    for other, exe in sorted(others.items()):
        out = subprocess.run([exe, "-c", script, ext.__file__], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        message, version = out.stdout.splitlines()[0], out.stdout.splitlines()[1]
        mismatch = (
            f"Python version mismatch: module was compiled for Python {sys.version_info.major}.{sys.version_info.minor}, "
            f"but the interpreter version is incompatible: {version}."
        )
        # Either the module's own check refuses it, or, when that
        # interpreter lacks a function the module calls (one added or removed
        # between the versions), the dynamic loader refuses the file first:
        # an ImportError either way, never a crash.
        assert message == mismatch or re.fullmatch(rf"{re.escape(ext.__file__)}: undefined symbol: _?Py\w+", message), other
