"""Python package around the compiled ``yalm`` module; re-exports it unchanged."""

from . import yalm as _ext
from .yalm import *  # noqa: F401,F403

__doc__ = _ext.__doc__
