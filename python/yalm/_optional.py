"""The optional packages of the data-frame functions, imported when a
function needs them."""

from __future__ import annotations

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

