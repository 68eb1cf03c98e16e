"""The compression= and compression_level= arguments of Writer and
write_table, and `yalm import --compression`: checked before any file is
touched."""

from __future__ import annotations

from . import yalm as _ext

# The one codec, and the levels the core accepts for it.
ZSTD = "zstd"
MIN_LEVEL = _ext._ZSTD_MIN_LEVEL
MAX_LEVEL = _ext._ZSTD_MAX_LEVEL
DEFAULT_LEVEL = _ext._ZSTD_DEFAULT_LEVEL


def checked(compression, compression_level) -> tuple[str, int] | None:
    """(codec, level) for the arguments, or None without compression.
    ValueError for an unknown codec, a level out of range or not an int, and
    a level given without a codec."""
    if compression is None:
        if compression_level is not None:
            raise ValueError("compression_level needs compression='zstd'")
        return None
    if not isinstance(compression, str) or compression != ZSTD:
        raise ValueError(f"Unknown compression: {compression!r} (known: {ZSTD!r})")
    if compression_level is None:
        return ZSTD, DEFAULT_LEVEL
    if isinstance(compression_level, bool) or not isinstance(compression_level, int) \
            or not MIN_LEVEL <= compression_level <= MAX_LEVEL:
        raise ValueError(f"compression_level must be an int from {MIN_LEVEL} to {MAX_LEVEL}, "
                         f"not {compression_level!r}")
    return ZSTD, compression_level


def from_option(text: str) -> tuple[str, int]:
    """`--compression zstd` or `zstd:LEVEL` as (codec, level)."""
    codec, sep, level = text.partition(":")
    if sep and not level.strip().lstrip("-").isdigit():
        raise ValueError(f"compression level must be an int from {MIN_LEVEL} to {MAX_LEVEL}, not {level!r}")
    result = checked(codec, int(level) if sep else None)
    assert result is not None
    return result
