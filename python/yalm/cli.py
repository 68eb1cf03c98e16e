"""The command line: ``yalm`` or ``python -m yalm``.

    yalm keygen [--sign] DIR
    yalm inspect FILE [--format text|json] [--row-groups]
    yalm verify FILE --verify-key PATH
    yalm query FILE [--secret-key PATH] [--where 'COL OP VALUE [and|or ...]' ...] [--columns A,B]
               [--format table|csv|json] [--verify-key PATH]
    yalm import CSV_OR_PARQUET OUT.yalm --public-key PATH [--key-id PATH_OR_HEX]
               [--encrypt COL[,COL...] ...] [--width N|auto|COL=N ...] [--pqc-mode page|value|COL=MODE ...]
               [--row-group-size N] [--progress]
               [--no-durable] [--sign-key PATH] [--compression zstd[:LEVEL]|none]
    yalm rekey IN.yalm OUT.yalm --secret-key PATH --public-key PATH [--key-id PATH_OR_HEX] [--no-durable]
               [--sign-key PATH]
    yalm recover PATH [--force] [--no-durable] [--sign-key PATH]

Errors are printed to stderr as one line, with exit status 1 (2 for a wrong
command line); a traceback means a fault in yalm itself. Output that ends
early because its reader went away (yalm query ... | head) ends quietly with
status 0. import reports what it wrote (the columns encrypted and those left
clear) on stdout: it has no other output.
"""

from __future__ import annotations

import argparse
import os
import sys

from . import _signing, keys
from . import yalm as _ext
from ._cli_file_summary import _ROW_GROUPS_SHOWN, cmd_inspect
from ._cli_query import cmd_query
from ._cli_text import UserError, _printable
from ._cli_write import _compression_option, _dtype_item, _mode_item, _width_item, cmd_import, cmd_recover, cmd_rekey
from ._reader import Reader

# keygen and verify are here; the other commands each have a module of
# their own (_cli_file_summary, _cli_query, _cli_write), with what they print
# and read in common in _cli_text.


# ---------------------------------------------------------------------------
# keygen
# ---------------------------------------------------------------------------


def cmd_keygen(args) -> None:
    files = keys.save_keypair(args.directory, sign=args.sign)
    key_id = keys.load_key_id(files.key_id)
    if files.kept:
        # A signing key pair added beside a key pair that was there.
        print(f"kept        {files.public_key}, {files.secret_key}, {files.key_id}  (key ID {key_id.hex()}; "
              "unchanged)")
    else:
        print(f"public key  {files.public_key}")
        print(f"secret key  {files.secret_key}  (mode 0600: keep it private)")
        print(f"key ID      {files.key_id}  ({key_id.hex()})")
    if args.sign:
        signer = _signing.verify_key_id(keys.load_verify_key(files.verify_key))
        print(f"verify key  {files.verify_key}  (signer key ID {signer.hex()})")
        print(f"signing key {files.signing_key}  (mode 0600: keep it private)")


# ---------------------------------------------------------------------------
# verify
# ---------------------------------------------------------------------------


def cmd_verify(args) -> None:
    verify_key = keys.load_verify_key(args.verify_key)
    with Reader(args.file, verify_key=verify_key) as reader:
        # Every block against its signed digest, not only the tail.
        reader._check_every_block()
        signer = reader.info()["signature"]["key_id"]
    print(f"{_printable(args.file)}: signature verified (ML-DSA-65, key ID {signer})")


# ---------------------------------------------------------------------------
# main
# ---------------------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="yalm", description="Write, inspect and query .yalm files.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_keygen(sub)
    _add_inspect(sub)
    _add_verify(sub)
    _add_query(sub)
    _add_import(sub)
    _add_rekey(sub)
    _add_recover(sub)
    return parser


def _add_keygen(sub) -> None:
    p = sub.add_parser("keygen", help="create an ML-KEM-768 key pair and key ID in a directory")
    p.add_argument("directory", metavar="DIR")
    p.add_argument("--sign", action="store_true",
                   help="also create an ML-DSA-65 signing key pair there (verify.key, signing.key); in a "
                        "directory that holds a key pair already, add only the signing key pair beside it")
    p.set_defaults(run=cmd_keygen)


def _add_inspect(sub) -> None:
    p = sub.add_parser("inspect", help="show a file's schema, row groups, statistics and sizes (no key needed)")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--format", choices=("text", "json"), default="text")
    p.add_argument("--row-groups", action="store_true",
                   help=f"list every row group in the text (by default the first {_ROW_GROUPS_SHOWN} and the "
                        "totals over all)")
    p.set_defaults(run=cmd_inspect)


def _add_verify(sub) -> None:
    p = sub.add_parser("verify", help="check a signed file's signature (exit status 0 only if it verifies)")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--verify-key", metavar="PATH", required=True, help="verify key file (or its directory)")
    p.set_defaults(run=cmd_verify)


def _add_query(sub) -> None:
    p = sub.add_parser("query", help="print the rows of a file")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--secret-key", metavar="PATH", help="secret key file (or its directory); needed for encrypted columns")
    p.add_argument("--where", metavar="'COL OP VALUE'", action="append",
                   help="keep rows where COL OP VALUE holds (OP one of == = != < <= > >=, or 'COL in A,B' / "
                        "'COL not in A,B'); terms join with and / or and group with parentheses; VALUE is read "
                        "as the column's type (a date as YYYY-MM-DD) and must be quoted when it holds spaces; "
                        "repeat to combine (ANDed)")
    p.add_argument("--columns", metavar="A,B", help="the columns to print, in this order")
    p.add_argument("--format", choices=("table", "csv", "json"), default="table")
    p.add_argument("--verify-key", metavar="PATH",
                   help="refuse the file unless signed by this verify key file (or its directory) and unchanged")
    p.set_defaults(run=cmd_query)


def _add_import(sub) -> None:
    p = sub.add_parser("import", help="write a CSV or Parquet file as a .yalm file")
    p.add_argument("source", metavar="CSV_OR_PARQUET")
    p.add_argument("output", metavar="OUT.yalm")
    p.add_argument("--public-key", metavar="PATH", required=True, help="public key file (or its directory)")
    p.add_argument("--key-id", metavar="PATH_OR_HEX",
                   help="key ID file or 32 hex digits (default: the key_id file beside the public key)")
    p.add_argument("--width", metavar="N|auto|COL=N", type=_width_item, action="append",
                   help="slot width in bytes of the encrypted columns (1 to 65535; default auto): N or auto "
                        "(the longest value rounded up to 16) for all, COL=N or COL=auto for one; repeatable")
    p.add_argument("--pqc-mode", metavar="page|value|COL=MODE", type=_mode_item, action="append",
                   help="how the encrypted columns are sealed: value (default; each value in its own slot) or "
                        "page (each page of values packed, compressed with --compression, sealed as one "
                        "message); for all, or COL=MODE for one; repeatable")
    p.add_argument("--encrypt", metavar="COL[,COL...]", action="append",
                   help="columns to encrypt (they must hold text); repeat the option or list them with commas")
    p.add_argument("--null-values", metavar="A,B",
                   help="CSV: the texts that stand for a missing value, replacing pyarrow's defaults (NA, N/A, "
                        "NULL, NaN, null, nan, #N/A, ...); an empty field is always missing")
    p.add_argument("--dtype", metavar="COL=TYPE", type=_dtype_item, action="append",
                   help="CSV: the type of a column, by the name pyarrow prints for it (int64, double, "
                        "date32[day], string, ...) or one of int32, int64, float32, float64, date32 (YYYY-MM-DD), "
                        "string, instead of the one its values suggest; repeatable")
    p.add_argument("--row-group-size", metavar="N", type=int, default=_ext.ROWS_PER_RG)
    p.add_argument("--progress", action="store_true", help="show a progress bar (needs tqdm)")
    p.add_argument("--no-durable", dest="durable", action="store_false",
                   help="do not flush the file to stable storage before it replaces OUT.yalm (scratch files)")
    p.add_argument("--sign-key", metavar="PATH", help="sign the file with this signing key file (or its directory)")
    p.add_argument("--compression", metavar="zstd[:LEVEL]|none", type=_compression_option,
                   help="compress the clear columns with zstd (the default; level 1 to 19, default 1), the file "
                        "then being version 2, which older readers refuse; none: stored as they are (version 1)")
    p.set_defaults(run=cmd_import)


def _add_rekey(sub) -> None:
    p = sub.add_parser("rekey", help="rewrite a file for a new key pair (key rotation); the input is left as it is")
    p.add_argument("input", metavar="IN.yalm")
    p.add_argument("output", metavar="OUT.yalm")
    p.add_argument("--secret-key", metavar="PATH", required=True,
                   help="the input's secret key file (or its directory); a key_id file beside it is checked "
                        "against the input")
    p.add_argument("--public-key", metavar="PATH", required=True, help="the new public key file (or its directory)")
    p.add_argument("--key-id", metavar="PATH_OR_HEX",
                   help="the new key ID file or 32 hex digits (default: the key_id file beside the public key)")
    p.add_argument("--no-durable", dest="durable", action="store_false",
                   help="do not flush the file to stable storage before it replaces OUT.yalm (scratch files)")
    p.add_argument("--sign-key", metavar="PATH",
                   help="sign the new file with this signing key file (or its directory); without it the new "
                        "file is unsigned, even if the input was signed")
    p.set_defaults(run=cmd_rekey)


def _add_recover(sub) -> None:
    p = sub.add_parser("recover", help="rebuild a file whose writer died from its whole row groups and journal "
                                       "(no key needed)")
    p.add_argument("path", metavar="PATH", help="the path the writer was writing")
    p.add_argument("--force", action="store_true", help="replace a file already at PATH with the recovered one")
    p.add_argument("--no-durable", dest="durable", action="store_false",
                   help="do not flush the recovered file to stable storage")
    p.add_argument("--sign-key", metavar="PATH",
                   help="sign the recovered file with this signing key file (or its directory); without it "
                        "the file is unsigned, even if its writer was signing it")
    p.set_defaults(run=cmd_recover)


# What a user's mistake or a bad file raises: reported as one line.
_USER_ERRORS = (UserError, OSError, RuntimeError, ValueError, KeyError, TypeError, ImportError, UnicodeDecodeError)


def main(argv: list[str] | None = None) -> int:
    """Run the command line with `argv` (default sys.argv[1:]); returns the
    exit status."""
    args = _parser().parse_args(argv)
    try:
        args.run(args)
        sys.stdout.flush()  # here, where a reader gone away can be told
    except BrokenPipeError:
        # The reader of our output went away (yalm query ... | head): what
        # it wanted it has, so this is no error. Whatever is still buffered
        # goes to the null device, where the flush at exit cannot fail.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 0
    except KeyboardInterrupt as e:
        _print_notes(args.command, e)
        return 130
    except _USER_ERRORS as e:
        message = e.args[0] if isinstance(e, KeyError) and e.args else e
        if isinstance(e, OSError) and e.filename and e.strerror:
            message = f"{e.filename}: {e.strerror}"
        print(f"yalm {args.command}: error: {_printable(str(message))}", file=sys.stderr)
        _print_notes(args.command, e)
        return 1
    return 0


def _print_notes(command: str, error: BaseException) -> None:
    """The notes added to `error` (where a partial file was kept, say), a
    line each."""
    for note in getattr(error, "__notes__", ()):
        print(f"yalm {command}: {_printable(str(note))}", file=sys.stderr)


__all__ = ["main", "UserError"]


if __name__ == "__main__":
    sys.exit(main())
