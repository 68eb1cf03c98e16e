"""yalm import of a CSV file, on pyarrow's streaming CSV reader: a first
pass reads the file to settle each column's type, whether it has missing
values and its longest value where a slot width is to be chosen; a second
reads it again and writes it a row group at a time. Memory holds about one
row group and one block of the file, whatever its size."""

from __future__ import annotations

import lzma
import re
from dataclasses import dataclass, field

from . import _defaults, _types
from ._cli_text import UserError
from ._writing import auto_width, stream_columns, write_stream

# Bytes of the file the CSV reader takes at a time; its types are inferred
# from the first such block.
_BLOCK_BYTES = 1 << 20
# A whole number with a leading zero ("007", "-01") is a code (a zip code,
# an account number) and stays text.
_LEADING_ZERO = r"^[+-]?0[0-9]"
_WHOLE = r"^[+-]?[0-9]+$"
# The names --dtype took before Arrow's own, for the types of today's files.
_YALM_NAMES = {"float32": "float", "float64": "double", "date32": "date32[day]"}
_ZONED = re.compile(r"timestamp\[(s|ms|us|ns), tz=([^\]]+)\]")
_DECIMAL = re.compile(r"decimal(?:128)?\((\d+), ?(\d+)\)")


def arrow_type(pa, name: str):
    """The Arrow type --dtype names: as str() of the type prints it
    (int64, double, date32[day], timestamp[us, tz=UTC], decimal128(12, 2),
    bool, ...), or int32, int64, float32, float64, date32, string; None for
    a name that is neither."""
    zoned, decimal = _ZONED.fullmatch(name), _DECIMAL.fullmatch(name)
    if zoned:
        return pa.timestamp(zoned[1], zoned[2])
    if decimal:
        return pa.decimal128(int(decimal[1]), int(decimal[2]))
    try:
        return pa.type_for_alias(_YALM_NAMES.get(name, name))
    except (ValueError, KeyError):
        return None


@dataclass
class _TextColumn:
    """A column read as text in the first pass, whose type the values
    settle: a whole number column (int32 when every value fits), else
    float64, else string; whole numbers with a leading zero, or too large
    for int64, make it string."""
    whole: bool = True
    number: bool = True
    low: int = 0
    high: int = 0
    seen: bool = False

    def add(self, pa, pc, values) -> None:
        values = values.drop_null()
        if len(values) == 0 or not self.number:
            return
        if pc.any(pc.match_substring_regex(values, _LEADING_ZERO)).as_py():
            self.whole = self.number = False
            return
        if self.whole:
            try:
                low, high = pc.min_max(pc.cast(values, pa.int64())).values()
                self.low = low.as_py() if not self.seen else min(self.low, low.as_py())
                self.high = high.as_py() if not self.seen else max(self.high, high.as_py())
                self.seen = True
                return
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                self.whole = False
                if pc.all(pc.match_substring_regex(values, _WHOLE)).as_py():
                    self.number = False  # beyond int64: kept as written
                    return
        try:
            pc.cast(values, pa.float64())
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            self.number = False

    def type(self, pa):
        if not self.number or not self.seen and self.whole:
            return pa.string()
        if not self.whole:
            return pa.float64()
        low, high = _types.INT32_RANGE
        return pa.int32() if low <= self.low and self.high <= high else pa.int64()


@dataclass
class _Plan:
    """What the first pass settles: the type each column is read as, the
    columns read as text whose type their values decide, the columns with
    a missing value and the longest value (in UTF-8 bytes) of each
    encrypted column."""
    types: dict
    text: dict = field(default_factory=dict)
    missing: set = field(default_factory=set)
    longest: dict = field(default_factory=dict)

    def restart(self) -> None:
        """Forgets what a pass saw, for a pass from the start."""
        self.missing, self.longest = set(), {}
        self.text = {name: _TextColumn() for name in self.text}


class _Csv:
    """The options every reading of one CSV file shares."""

    def __init__(self, path: str, null_values):
        import pyarrow as pa
        import pyarrow.compute as pc
        import pyarrow.csv as csv

        self.pa, self.pc, self.csv, self.path = pa, pc, csv, path
        self.parse = csv.ParseOptions(delimiter="\t" if path.lower().endswith(".tsv") else ",")
        self.nulls = None if null_values is None else [""] + list(null_values)
        self._files = []

    def _source(self):
        """What the CSV reader opens: the path (pyarrow decompresses .gz,
        .bz2, .zst by their names), or a file object for .xz, which it
        cannot; those are closed by close()."""
        if not self.path.lower().endswith(".xz"):
            return self.path
        self._files.append(lzma.open(self.path, "rb"))
        return self._files[-1]

    def close(self) -> None:
        for f in self._files:
            f.close()

    def open(self, types=None, include=None):
        convert = self.csv.ConvertOptions(column_types=types or {}, strings_can_be_null=True,
                                          include_columns=include or [])
        if self.nulls is not None:
            convert.null_values = self.nulls
        return self.csv.open_csv(self._source(), read_options=self.csv.ReadOptions(block_size=_BLOCK_BYTES),
                                 parse_options=self.parse, convert_options=convert)

    def refusal(self, error) -> UserError:
        """The CSV reader's error without the text of the file it may quote
        (a value may be a secret)."""
        text = str(error)
        shape = re.match(r"CSV parse error: Expected \d+ columns, got \d+", text)
        if shape:
            return UserError(f"{self.path}: {shape[0]}")
        return UserError(f"{self.path}: cannot be read as CSV ({text.partition(':')[0]})")

    def failed_column(self, error, names):
        """The column named by the CSV reader's conversion error, or None."""
        found = re.match(r"In CSV column #(\d+): CSV conversion error", str(error))
        return names[int(found[1])] if found else None


def _first_bad_row(csv: _Csv, name: str, arrow_type) -> int:
    """The row (from 1, the line after the header) of the first value of
    column `name` that is not of `arrow_type`, found by reading it as text."""
    pa, pc = csv.pa, csv.pc
    row = 0
    for batch in csv.open({name: pa.string()}, [name]):
        values = batch.column(0)
        try:
            pc.cast(values, arrow_type)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            for offset, value in enumerate(values.to_pylist()):
                try:
                    pc.cast(pa.array([value], pa.string()), arrow_type)
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                    return row + offset + 1
        row += batch.num_rows
    return row


def _start_plan(csv: _Csv, encrypt, dtypes) -> _Plan:
    """The types the first pass reads: --dtype's, text for encrypted columns
    and for those whose first block held whole numbers or nothing, else
    those the CSV reader inferred from the first block."""
    pa = csv.pa
    try:
        reader = csv.open()
    except pa.ArrowInvalid as e:
        raise csv.refusal(e) from None
    inferred = reader.schema
    reader.close()
    unknown = [name for name in dtypes if name not in inferred.names]
    if unknown:
        raise UserError(f"--dtype names {', '.join(map(repr, unknown))}, not a column of {csv.path}")
    plan = _Plan(types={})
    for f in inferred:
        if f.name in encrypt:
            if f.name in dtypes and not pa.types.is_string(arrow_type(pa, dtypes[f.name])):
                raise UserError(f"--dtype {f.name}={dtypes[f.name]}: an encrypted column holds text")
            plan.types[f.name] = pa.string()
        elif f.name in dtypes:
            plan.types[f.name] = arrow_type(pa, dtypes[f.name])
        elif pa.types.is_integer(f.type) or pa.types.is_null(f.type):
            plan.types[f.name] = pa.string()
            plan.text[f.name] = _TextColumn()
        else:
            plan.types[f.name] = f.type
    return plan


def _scan_batch(csv: _Csv, plan: _Plan, batch, encrypt) -> None:
    pc = csv.pc
    for name, values in zip(batch.column_names, batch.columns):
        if values.null_count:
            plan.missing.add(name)
        if name in plan.text:
            plan.text[name].add(csv.pa, pc, values)
        if name in encrypt and len(values) > values.null_count:
            longest = pc.max(pc.binary_length(values)).as_py()
            plan.longest[name] = max(plan.longest.get(name, 0), longest)


def _scan(csv: _Csv, encrypt, dtypes) -> _Plan:
    """The first pass. A column whose type, inferred from the first block,
    does not hold a later value is read as text from the start again."""
    plan = _start_plan(csv, encrypt, dtypes)
    names = list(plan.types)
    while True:
        plan.restart()
        try:
            for batch in csv.open(plan.types):
                _scan_batch(csv, plan, batch, encrypt)
            return plan
        except csv.pa.ArrowInvalid as e:
            name = csv.failed_column(e, names)
            if name is None:
                raise csv.refusal(e) from None
            if name in dtypes:
                bad_row = _first_bad_row(csv, name, plan.types[name])
                raise UserError(f"column {name!r} row {bad_row} "
                                f"cannot be read as {dtypes[name]}") from None
            plan.types[name] = csv.pa.string()


def _final_types(pa, plan: _Plan) -> dict:
    return {name: plan.text[name].type(pa) if name in plan.text else t for name, t in plan.types.items()}


def _widths(widths: dict, plan: _Plan, encrypt: list) -> dict:
    """--width's widths (write_table's default for an encrypted column not
    named), "auto" as the width of the longest value."""
    every = {name: widths.get(name, _defaults.PQC_WIDTH) for name in encrypt} | widths
    return {name: auto_width(plan.longest.get(name, 0)) if width == "auto" else width
            for name, width in every.items()}


def _check_writable(pa, types: dict) -> None:
    """Refuses, before anything is written, a column of a type the writer
    does not take, saying how to keep it as text."""
    for name, arrow_type in types.items():
        try:
            stream_columns(pa, pa.schema([(name, arrow_type)]))
        except (TypeError, ValueError) as e:
            raise UserError(f"{e}; --dtype {name}=string keeps it as text") from None


@dataclass
class Imported:
    rows: int
    names: list


def import_csv(path: str, output: str, encrypt: list, *, null_values, dtypes: dict, widths: dict,
               **write_options) -> Imported:
    """Writes the CSV file `path` as the .yalm file `output`. Empty fields,
    and the CSV reader's null markers (or `null_values`), are missing values
    in every column; `dtypes` maps column names to Arrow type names."""
    try:
        import pyarrow as pa
    except ImportError:
        from ._optional import install_hint
        raise UserError(f"reading CSV needs pyarrow: {install_hint('arrow')}") from None
    csv = _Csv(path, null_values)
    try:
        plan = _scan(csv, encrypt, dtypes)
        types = _final_types(pa, plan)
        _check_writable(pa, types)
        stream = csv.open(types)
        rows = write_stream(output, stream, encrypt, nullable=sorted(plan.missing), pqc_width=_widths(widths, plan, encrypt),
                            **write_options)
    except pa.ArrowInvalid as e:
        raise csv.refusal(e) from None
    finally:
        csv.close()
    return Imported(rows, list(types))
