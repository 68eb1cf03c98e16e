"""Python package around the compiled ``yalm`` module; re-exports it, with
``Reader`` extended by the data-frame methods and ``Writer`` by the
replacement of whole files, and adds the data-frame functions and key files
(pure Python).

``yalm.dask`` (Dask DataFrames) and ``yalm.cli`` (the command line) are
imported on their own; pandas, pyarrow, dask and tqdm only when used.
"""

from . import yalm as _ext
from .yalm import *  # noqa: F401,F403
from ._errors import (AuthenticationError, CorruptFileError, KeyMismatchError, KeyRequiredError,  # noqa: F401
                      SecretKeyMismatchError, YalmError)
from ._file_metadata import FileMetadata
from ._reader import Reader
from ._recover import RecoveryReport, recover
from ._writer import Writer
from .frames import read_arrow, read_pandas, write_dataset, write_table
from .keys import load_key_id, load_public_key, load_secret_key, load_signing_key, load_verify_key, save_keypair
from ._rekey import rekey

__doc__ = _ext.__doc__
__version__ = _ext.__version__
