"""Python conventions: context managers, Reader.close, reprs, docstrings,
type stubs."""

import ast
import importlib
import inspect
import json
import os
import re
import subprocess
import sys
import threading

import pytest

import yalm
from messages import READER_CLOSED, READER_CLOSED_TEXT

pytest.importorskip("yalm.frames", reason="needs the yalm package, not the bare module")



def test_writer_context_manager_closes_on_exit(make_writer, path, open_reader):
    with make_writer(["id"], ["int32"]) as w:
        assert w.path == path and not w.closed
        w.write_batch({"id": [1, 2]}, 2)
    assert w.closed
    assert open_reader(path).query() == {"id": [1, 2]}


def test_writer_context_manager_keeps_the_error_and_leaves_the_rows_for_recover(make_writer, path, open_reader):
    with pytest.raises(KeyError, match="boom") as caught:
        with make_writer(["id"], ["int32"]) as w:
            w.write_batch({"id": [1]}, 1)
            raise KeyError("boom")
    assert w.closed and not os.path.exists(path)
    assert "yalm recover" in caught.value.__notes__[0]
    yalm.recover(path)
    assert open_reader(path).query() == {"id": [1]}


# In a child process with a file size limit, so that the rows fit but
# finalisation does not: the block's error propagates, carrying a note. The
# compiled writer used directly closes its file at the end of any block.
EXIT_CLOSE_FAILS = r"""
import json, resource, signal, sys
import yalm
from yalm import yalm as ext

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
pk, sk = yalm.keygen()
resource.setrlimit(resource.RLIMIT_FSIZE, (16384 + 50, resource.RLIM_INFINITY))
w = ext.Writer(sys.argv[1], ["id"], ["int32"], [], pk, yalm.generate_key_id())
try:
    with w:
        w.write_batch({"id": list(range(4000))}, 4000)
        raise ValueError("in the block")
except ValueError as e:
    print(json.dumps({"error": str(e), "notes": getattr(e, "__notes__", []), "closed": w.closed}))
"""


def test_writer_exit_adds_a_failed_close_as_a_note(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", EXIT_CLOSE_FAILS, str(tmp_path / "f.yalm")], capture_output=True,
                         text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.splitlines()[0]) == {
        "error": "in the block", "notes": ["closing the yalm.Writer failed as well: Write failed: File too large"], "closed": False,
    }


def test_reader_close_releases_and_later_calls_raise(example_file, secret_key):
    with yalm.Reader(example_file) as r:
        r.set_secret_key(secret_key)
        assert r.total_rows() == 3 and not r.closed
    assert r.closed
    r.close()  # a second close does nothing
    calls = [
        lambda: r.set_secret_key(secret_key), r.total_rows, r.schema, r.query, r.read_structural, r.info,
        lambda: r.query(columns=["id"]), r.to_pandas, r.to_arrow,
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=READER_CLOSED):
            call()
    # The file can be replaced once the reader let go of it.
    os.replace(example_file, example_file + ".moved")


def test_close_while_another_thread_queries(write_file, open_reader):
    at = write_file(["id", "ssn"], ["int32", "string"], ["ssn"],
                    [{"id": list(range(5000)), "ssn": [str(i) for i in range(5000)]}])
    r = open_reader(at)
    outcomes = []

    def query_until_closed():
        for _ in range(200):
            try:
                outcomes.append(len(r.query()["ssn"]))
            except RuntimeError as e:
                outcomes.append(str(e))
                return

    t = threading.Thread(target=query_until_closed)
    t.start()
    r.close()
    t.join()
    assert outcomes[-1] == READER_CLOSED_TEXT
    assert set(outcomes[:-1]) <= {5000}


def test_reprs_name_path_rows_columns_state_and_never_the_key(make_writer, path, secret_key):
    w = make_writer(["id", "ssn"], ["int32", "string"], ["ssn"])
    w.write_batch({"id": [1, 2], "ssn": ["a", "b"]}, 2)
    assert repr(w) == f"<yalm.Writer {path!r} columns=['id', 'ssn'] encrypted=['ssn'] rows=2 open>"
    w.close()
    assert repr(w).endswith("rows=2 closed>")
    r = yalm.Reader(path)
    assert repr(r) == f"<yalm.Reader {path!r} rows=2 columns=['id', 'ssn'] encrypted=['ssn'] secret_key=unset open>"
    r.set_secret_key(secret_key)
    text = repr(r)
    assert text.endswith("secret_key=set open>")
    assert secret_key.hex()[:16] not in text and repr(secret_key)[:20] not in text
    r.close()
    assert repr(r) == f"<yalm.Reader {path!r} rows=2 columns=['id', 'ssn'] encrypted=['ssn'] closed>"


def _public_names():
    """Every public name of the package, its submodules and its classes."""
    import yalm.cli
    import yalm.dask
    import yalm.frames
    import yalm.keys

    for module in (yalm, yalm.frames, yalm.keys, yalm.cli, yalm.dask):
        yield module.__name__, module
        for name in getattr(module, "__all__", [n for n in vars(module) if not n.startswith("_")]):
            obj = getattr(module, name)
            if inspect.isclass(obj) or callable(obj):
                if getattr(obj, "__module__", "").split(".")[0] not in ("yalm", "builtins"):
                    continue  # imported from elsewhere
                yield f"{module.__name__}.{name}", obj
                if inspect.isclass(obj):
                    for attr, member in vars(obj).items():
                        if inspect.ismemberdescriptor(member):
                            continue  # a slot
                        if not attr.startswith("_") or attr in ("__init__", "__enter__", "__exit__"):
                            yield f"{module.__name__}.{name}.{attr}", member


def test_every_public_name_has_a_docstring():
    missing = [name for name, obj in _public_names() if not (getattr(obj, "__doc__", None) or "").strip()]
    assert missing == []


def test_stubs_cover_the_compiled_module():
    package_dir = os.path.dirname(yalm.__file__)
    assert os.path.exists(os.path.join(package_dir, "py.typed"))
    with open(os.path.join(package_dir, "yalm.pyi"), encoding="utf-8") as f:
        stub = ast.parse(f.read())
    stubbed = {}
    for node in stub.body:
        if isinstance(node, ast.ClassDef):
            stubbed[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            stubbed[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            stubbed[node.target.id] = None
    ext = importlib.import_module("yalm.yalm")
    public = {n for n in vars(ext) if not n.startswith("_")}
    assert {n for n in stubbed if not n.startswith("_")} == public
    # The private names stubbed for the package's own code are the module's.
    assert set(stubbed) - public <= set(vars(ext))
    def public(names):
        return {n for n in names if not n.startswith("_") or n in ("__init__", "__enter__", "__exit__")}

    for cls in ("Writer", "Reader"):
        assert public(vars(getattr(ext, cls))) == public(stubbed[cls]), cls


def test_import_needs_none_of_the_optional_packages():
    code = (
        "import sys\n"
        "for name in ('pandas', 'pyarrow', 'dask', 'tqdm', 'numpy'):\n"
        "    sys.modules[name] = None  # makes importing it fail\n"
        "import yalm, yalm.cli, yalm.keys\n"
        "assert yalm.Reader and yalm.write_table and yalm.save_keypair\n"
        "try:\n"
        "    yalm.write_table('x', None, public_key=b'', key_id=b'')\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        # What a call that needs a missing package tells the user to install:
        # the package's own distribution name (yalm-pqc), never plain yalm,
        # which is another project's.
        "from yalm import _optional\n"
        "for need in (_optional._pandas, _optional._pyarrow, lambda: _optional._progress_bar(True)):\n"
        "    try:\n"
        "        need()\n"
        "    except ImportError as e:\n"
        "        print(e)\n"
        "try:\n"
        "    import yalm.dask\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert re.search("pandas DataFrame or a pyarrow Table", out.stdout)
    assert out.stdout.splitlines()[-4:] == [
        "this needs pandas: pip install 'yalm-pqc[pandas]'",
        "this needs pyarrow: pip install 'yalm-pqc[arrow]'",
        "progress=True needs tqdm: pip install 'yalm-pqc[progress]'",
        "yalm.dask needs dask: pip install 'yalm-pqc[dask]'",
    ]
