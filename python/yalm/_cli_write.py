"""yalm import, rekey and recover: the commands that write a file."""

from __future__ import annotations

import argparse
import os

from . import _compression, _csv_import, _defaults, _types, _writing, frames, keys
from ._cli_text import UserError, _printable, _split_names
from ._optional import install_hint
from ._reader import Reader
from ._recover import recover


# --compression none: the clear columns stored as they are.
NO_COMPRESSION = "none"


_CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zst", ".tsv")
# The column types --dtype names besides Arrow's own names.
_CSV_TYPES = _types.NAMES


def _read_parquet(path: str):
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise UserError(f"reading Parquet needs pyarrow: {install_hint('arrow')}") from None
    return pq.read_table(path)


def _format_of(path: str) -> str:
    lower = path.lower()
    if lower.endswith((".parquet", ".pq")):
        return "parquet"
    if lower.endswith(_CSV_SUFFIXES):
        return "csv"
    raise UserError(f"cannot tell the format of {path}: name it .csv, .tsv or .parquet")


def _dtype_item(text: str):
    name, sep, type_name = text.rpartition("=")
    if sep and name and type_name not in _CSV_TYPES:
        try:
            import pyarrow as pa
        except ImportError:
            pa = None
        if pa is not None and _csv_import.arrow_type(pa, type_name) is not None:
            return name, type_name
    if not sep or not name or type_name not in _CSV_TYPES:
        raise argparse.ArgumentTypeError(f"expected COL=TYPE with TYPE an Arrow type name as pyarrow prints it "
                                         f"(int16, double, bool, timestamp[us], ...) or one of "
                                         f"{', '.join(_CSV_TYPES)}, not {text!r}")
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


def _mode_item(text: str):
    """One --pqc-mode: page or value for every encrypted column, or COL=MODE
    for one; (column or None, mode). The mode is checked by the Writer."""
    column, _, mode = text.rpartition("=") if "=" in text else (None, "", text)
    if column == "":
        raise argparse.ArgumentTypeError(f"{text!r}: the column name is missing before '='")
    return column, mode


def _per_column(items, encrypt: list[str], option: str = "--width"):
    """The --width (or --pqc-mode) options as write_table's pqc_width (or
    pqc_mode): one without a column name for every encrypted column, then
    those naming one."""
    every = [value for column, value in items if column is None]
    if len(every) > 1:
        raise UserError(f"{option} without a column name was given more than once")
    values = {name: every[0] for name in encrypt} if every else {}
    for column, value in items:
        if column is not None:
            values[column] = value
    return values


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
    widths = _per_column(args.width or [], encrypt)
    modes = _per_column(args.pqc_mode or [], encrypt, "--pqc-mode")
    codec, level = args.compression if args.compression else (_defaults.COMPRESSION, None)
    public_key = keys.load_public_key(args.public_key)
    key_id = _key_id_for(args)
    signing_key = None if args.sign_key is None else keys.load_signing_key(args.sign_key)
    null_values = None if args.null_values is None else [v for v in args.null_values.split(",")]
    options = dict(public_key=public_key, key_id=key_id, row_group_size=args.row_group_size, progress=args.progress,
                   durable=args.durable, signing_key=signing_key, compression=codec, compression_level=level)
    if _format_of(args.source) == "csv":
        imported = _csv_import.import_csv(args.source, args.output, encrypt, null_values=null_values,
                                          dtypes=dict(args.dtype or []), widths=widths,
                                          pqc_modes=_writing._pqc_modes(modes, encrypt), **options)
        rows, names = imported.rows, imported.names
    else:
        table = _read_parquet(args.source)
        frames.write_table(args.output, table, encrypt, pqc_width=widths, pqc_mode=modes, **options)
        rows, names = table.num_rows, table.column_names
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
