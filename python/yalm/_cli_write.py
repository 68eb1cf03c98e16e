"""yalm import, rekey and recover: the commands that write a file."""

from __future__ import annotations

import argparse
import datetime
import os
import re

from . import _compression, _defaults, _types, frames, keys
from ._cli_text import UserError, _printable, _split_names
from ._optional import install_hint
from ._reader import Reader
from ._recover import recover


# --compression none: the clear columns stored as they are.
NO_COMPRESSION = "none"


def _read_source(path: str, encrypt: list[str], null_values=None, dtypes=None):
    lower = path.lower()
    if lower.endswith((".parquet", ".pq")):
        try:
            import pyarrow.parquet as pq
        except ImportError:
            raise UserError(f"reading Parquet needs pyarrow: {install_hint('arrow')}") from None
        return pq.read_table(path)
    if lower.endswith((".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zst", ".tsv")):
        try:
            import pandas as pd
        except ImportError:
            raise UserError(f"reading CSV needs pandas: {install_hint('pandas')}") from None
        sep = "\t" if lower.endswith(".tsv") else ","
        return _read_csv(pd, path, sep, encrypt, null_values, dtypes or {})
    raise UserError(f"cannot tell the format of {path}: name it .csv, .tsv or .parquet")


# The column types --dtype names.
_CSV_TYPES = _types.NAMES
# A whole number as CSV writes it; one with a leading zero ("007", "-01")
# is a code (a zip code, an account number) and stays text.
_WHOLE = re.compile(r"[+-]?[0-9]+")
_LEADING_ZERO = re.compile(r"[+-]?0[0-9]")
_INT32 = _types.INT32_RANGE
_INT64 = _types.INT64_RANGE


def _read_csv(pd, path, sep, encrypt, null_values, dtypes):
    """A CSV file as a DataFrame. Every field is read as text; empty fields
    and the null markers (pandas' own default list, or `null_values`) are
    missing values in every column, encrypted ones included. Each column
    not encrypted and not given a type in `dtypes` gets the narrowest type
    its present values fit: int32, then int64 (whole numbers without a
    leading zero), then float64, else string."""
    if null_values is None:
        text = pd.read_csv(path, sep=sep, dtype=str, keep_default_na=True)
    else:
        text = pd.read_csv(path, sep=sep, dtype=str, keep_default_na=False, na_values=[""] + list(null_values))
    unknown = [name for name in dtypes if name not in text.columns]
    if unknown:
        raise UserError(f"--dtype names {', '.join(map(repr, unknown))}, not a column of {path}")
    columns = {}
    for name in text.columns:
        missing = text[name].isna().to_numpy()
        values = [None if m else v for v, m in zip(text[name].tolist(), missing.tolist())]
        if name in encrypt:
            type_name = dtypes.get(name, "string")
            if type_name != "string":
                raise UserError(f"--dtype {name}={type_name}: an encrypted column holds text")
        else:
            type_name = dtypes.get(name) or _csv_type([v for v in values if v is not None])
        columns[name] = _csv_column(pd, name, type_name, values, missing)
    return pd.DataFrame(columns)


def _csv_type(present) -> str:
    if not present or any(_WHOLE.fullmatch(v) and _LEADING_ZERO.match(v) for v in present):
        return "string"
    if all(_WHOLE.fullmatch(v) for v in present):
        numbers = [int(v) for v in present]
        for type_name, (low, high) in (("int32", _INT32), ("int64", _INT64)):
            if low <= min(numbers) and max(numbers) <= high:
                return type_name
        return "string"
    try:
        [float(v) for v in present]
    except ValueError:
        return "string"
    return "float64"


def _csv_column(pd, name, type_name, values, missing):
    """The column's values in a dtype that holds its missing values. A
    value that is not of the type is refused by its row (data row 1 is the
    line after the header), never repeating the value."""
    import numpy as np

    if type_name == "string":
        return pd.Series(values, dtype=object)
    dtype = "float64" if type_name == "date32" else type_name
    limits = {"int32": _INT32, "int64": _INT64}.get(type_name)
    numbers = np.zeros(len(values), dtype="int32" if type_name == "date32" else dtype)
    dates = []
    for row, v in enumerate(values):
        try:
            if v is None:
                dates.append(None)
            elif limits is not None:
                number = int(v.strip())
                if not limits[0] <= number <= limits[1]:
                    raise ValueError
                numbers[row] = number
            elif type_name == "date32":
                dates.append(datetime.date.fromisoformat(v.strip()))
            else:
                numbers[row] = float(v)
        except ValueError:
            raise UserError(f"column {name!r} row {row + 1} cannot be read as {type_name}") from None
    if type_name == "date32":
        return pd.Series(dates, dtype=object)
    if limits is not None:
        return pd.arrays.IntegerArray(numbers, missing.copy())
    return pd.arrays.FloatingArray(numbers, missing.copy())


def _dtype_item(text: str):
    name, sep, type_name = text.rpartition("=")
    if not sep or not name or type_name not in _CSV_TYPES:
        raise argparse.ArgumentTypeError(f"expected COL=TYPE with TYPE one of {', '.join(_CSV_TYPES)}, not {text!r}")
    return name, type_name


def _key_id_for(args) -> bytes:
    if args.key_id:
        if os.path.exists(args.key_id):
            return keys.load_key_id(args.key_id)
        try:
            key_id = bytes.fromhex(args.key_id)
        except ValueError:
            key_id = b""
        if len(key_id) != keys.KEY_ID_LEN:
            # A key pasted in its place is too long for a path and not repeated.
            shown = (repr(args.key_id) if len(args.key_id) <= keys._LONGEST_PATH_SHOWN
                     else f"a value of {len(args.key_id)} characters (not shown: it may be a key)")
            raise UserError(f"--key-id: {shown} is neither a key ID file nor 32 hexadecimal digits")
        return key_id
    beside = keys.public_key_id_path(args.public_key)
    if not os.path.exists(beside):
        raise UserError(f"no key ID: pass --key-id, or keep the key_id file beside the public key ({beside})")
    return keys.load_key_id(beside)


def _width_item(text: str):
    """One --width: N or auto for every encrypted column, or COL=N / COL=auto
    for one; (column or None, width)."""
    column, _, width = text.rpartition("=") if "=" in text else (None, "", text)
    if column == "":
        raise argparse.ArgumentTypeError(f"{text!r}: the column name is missing before '='")
    if width != "auto":
        if not width.isdigit():
            raise argparse.ArgumentTypeError(f"{text!r} is not N, auto, COL=N or COL=auto")
        width = int(width)
    return column, width


def _widths_for(items, encrypt: list[str]):
    """The --width options as write_table's pqc_width."""
    every = [width for column, width in items if column is None]
    if len(every) > 1:
        raise UserError("--width without a column name was given more than once")
    widths = {name: every[0] for name in encrypt} if every else {}
    for column, width in items:
        if column is not None:
            widths[column] = width
    return widths


def _compression_option(text: str):
    """One --compression: zstd, zstd:LEVEL, or none ((None, None))."""
    if text == NO_COMPRESSION:
        return None, None
    try:
        return _compression.from_option(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _encrypt_names(options: list[str] | None) -> list[str]:
    """The columns of every --encrypt option (each a name or a comma list),
    in order, each once."""
    names = []
    for option in options or []:
        for name in _split_names(option):
            if name not in names:
                names.append(name)
    return names


def cmd_import(args) -> None:
    encrypt = _encrypt_names(args.encrypt)
    widths = _widths_for(args.width or [], encrypt)
    codec, level = args.compression if args.compression else (_defaults.COMPRESSION, None)
    public_key = keys.load_public_key(args.public_key)
    key_id = _key_id_for(args)
    signing_key = None if args.sign_key is None else keys.load_signing_key(args.sign_key)
    null_values = None if args.null_values is None else [v for v in args.null_values.split(",")]
    table = _read_source(args.source, encrypt, null_values, dict(args.dtype or []))
    frames.write_table(args.output, table, encrypt, public_key=public_key, key_id=key_id,
                       row_group_size=args.row_group_size, progress=args.progress, pqc_width=widths,
                       durable=args.durable, signing_key=signing_key, compression=codec, compression_level=level)
    rows = table.num_rows if hasattr(table, "num_rows") else len(table)
    names = list(table.column_names if hasattr(table, "column_names") else table.columns)
    clear = [n for n in names if n not in encrypt]
    print(f"wrote {rows:,} rows to {_printable(args.output)}")
    print(f"encrypted  {_printable(', '.join(encrypt)) if encrypt else '(none)'}")
    print(f"clear      {_printable(', '.join(clear)) if clear else '(none)'}")


def cmd_rekey(args) -> None:
    from ._rekey import rekey

    key_id = _key_id_for(args)
    signing_key = None if args.sign_key is None else keys.load_signing_key(args.sign_key)
    with Reader(args.input) as reader:
        input_signed = reader.info()["signature"] is not None
    rekey(args.input, args.output, secret_key=args.secret_key, public_key=args.public_key, key_id=key_id,
          durable=args.durable, signing_key=signing_key)
    print(f"rekeyed {_printable(args.input)} to {_printable(args.output)} for key ID {key_id.hex()}")
    if signing_key is None and input_signed:
        print(f"{_UNSIGNED_OUTPUT}: the input's signature does not carry over")


def cmd_recover(args) -> None:
    signing_key = None if args.sign_key is None else keys.load_signing_key(args.sign_key)
    report = recover(args.path, overwrite=args.force, durable=args.durable, signing_key=signing_key)
    for line in str(report).split("\n"):
        print(_printable(line))
    if signing_key is None:
        print(_UNSIGNED_OUTPUT)


# A rekeyed or recovered file is signed only with --sign-key. recover cannot
# tell whether its writer was signing (the tail that says so is not written
# yet), so it always says so.
_UNSIGNED_OUTPUT = "the output is unsigned (--sign-key PATH signs it)"
