"""yalm.Reader: the compiled reader with the data-frame methods, which are
pure Python over its low-level scan (Reader._query_arrays)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from . import frames
from . import yalm as _ext

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    import pandas
    import pyarrow

_TO_PANDAS_DOC = """
Query the file into a pandas DataFrame (needs pandas).

Args:
    where: Optional dict of {column_name: value} equality filters on int32
           columns, as for query(); a name that is not an int32 column of
           the file raises instead of being ignored.
    columns: Optional list of the columns to return, in that order (default:
             every column in file order). Encrypted columns that are not
             listed are neither read nor decrypted.

Column dtypes: int32, int64, float32 and float64 as themselves, date32 as
datetime.date objects, strings in pandas' default string dtype.
"""

_TO_ARROW_DOC = """
Query the file into a pyarrow Table (needs pyarrow).

Args:
    where: as for to_pandas().
    columns: as for to_pandas().

Arrow types: int32, int64, float32, float64, date32 and string.
"""


def _doc(signature: str, text: str) -> str:
    """A docstring laid out as the compiled methods' are: the signature
    line, a blank line, the text."""
    return f"{signature}\n\n{text}\n"


class Reader(_ext.Reader):
    __doc__ = _ext.Reader.__doc__
    __slots__ = ()

    def to_pandas(self, where: Mapping[str, int] | None = None,
                  columns: Sequence[str] | None = None) -> pandas.DataFrame:
        return frames.reader_to_pandas(self, where, columns)

    def to_arrow(self, where: Mapping[str, int] | None = None,
                 columns: Sequence[str] | None = None) -> pyarrow.Table:
        return frames.reader_to_arrow(self, where, columns)

    to_pandas.__doc__ = _doc("to_pandas(self: object, where: object = None, columns: object = None) -> object",
                             _TO_PANDAS_DOC)
    to_arrow.__doc__ = _doc("to_arrow(self: object, where: object = None, columns: object = None) -> object",
                            _TO_ARROW_DOC)


Reader.__module__ = "yalm"

__all__ = ["Reader"]
