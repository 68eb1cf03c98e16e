"""The optional packages of the data-frame functions, imported when a
function needs them, and what reading and writing both use."""

from __future__ import annotations

import datetime

# Day 0 of date32.
EPOCH = datetime.date(1970, 1, 1)

# The name the package is installed by (it is imported as yalm): what the
# messages about a missing optional package tell the user to install.
DISTRIBUTION = "yalm-pqc"


def install_hint(extra: str) -> str:
    return f"pip install '{DISTRIBUTION}[{extra}]'"


def _need(module: str, extra: str):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(f"this needs {module}: {install_hint(extra)}") from None


def _pandas():
    return _need("pandas", "pandas")


def _pyarrow():
    return _need("pyarrow", "arrow")


def _numpy():
    return _need("numpy", "pandas")


def _progress_bar(progress: bool, **kwargs):
    """A tqdm bar when progress is asked for, else None."""
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError(f"progress=True needs tqdm: {install_hint('progress')}") from None
    return tqdm(**kwargs)


def arrow_type(pa, type_name):
    """The Arrow type of a yalm column type."""
    return {
        "int32": pa.int32(),
        "int64": pa.int64(),
        "float32": pa.float32(),
        "float64": pa.float64(),
        "date32": pa.date32(),
        "string": pa.string(),
    }[type_name]
