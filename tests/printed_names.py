"""Generated names of arbitrary bytes, strict output streams to print them on, and the
examples' printing rule (examples/console.py), which the toolkit's print shares."""

import contextlib
import importlib.util
import io
import os
import pathlib
import random
import re
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def _load():
    spec = importlib.util.spec_from_file_location("console", EXAMPLES / "console.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


console = _load()

ENCODINGS = ["utf-8", "ascii", "latin-1"]  # what the strict streams of the tests encode to

# pieces the names of one seed hold between them
SINGLE_BYTES = [bytes([b]) for b in [*range(1, 0x20), 0x7F, *range(0x80, 0x100)]]
VALID_UTF8 = [c.encode() for c in ["\u00e9", "\u20ac", "\U0001f600", "\u2028", "\x85", "\u65e5\u672c", "\u00df"]]
BACKSLASHES = [b"\\", b"\\\\", b"\\x41", b"\\u00e9", b"\\n", b"\\t", b"\t", b"\n", b"\r", b"\r\n"]


def names(seed, count=8):
    """`count` file names (bytes) holding between them every control byte, every byte
    0x80-0xff, valid multi-byte UTF-8, backslashes, tabs and newlines, shuffled among
    letters and spaces; each starts with its index, so none is "." or ".." or reads as an option."""
    rng = random.Random(seed)
    pieces = SINGLE_BYTES + VALID_UTF8 + BACKSLASHES
    rng.shuffle(pieces)
    parts = [[] for _ in range(count)]
    for i, piece in enumerate(pieces):
        parts[i % count].append(piece)
    for part in parts:
        part += [rng.choice([b"a", b"Z", b" ", b":", b"-", b".wav"]) for _ in range(rng.randint(0, 6))]
        rng.shuffle(part)
    return [b"%02d" % i + b"".join(part) for i, part in enumerate(parts)]


def texts(seed, count=8):
    """The names of `seed` as Python reads them (undecodable bytes as lone surrogates), and as
    many strings of code points drawn from every plane, other lone surrogates included."""
    rng = random.Random(seed)
    drawn = ["".join(chr(rng.choice([rng.randint(0, 0x7F), rng.randint(0x80, 0xFFFF),
                                     rng.randint(0xD800, 0xDFFF), rng.randint(0x10000, 0x10FFFF)]))
                     for _ in range(rng.randint(1, 20))) for _ in range(count)]
    return [os.fsdecode(n) for n in names(seed, count)] + drawn


TOKEN = re.compile(r"\\(?:(\\)|([tnr])|x([0-9a-f]{2})|u([0-9a-f]{4})|U([0-9a-f]{8}))")
CONTROLS = {"t": "\t", "n": "\n", "r": "\r"}


def unescape(printed):
    """The one name a printed name stands for (undecodable bytes as lone surrogates)."""
    assert "\\" not in TOKEN.sub("", printed), f"a backslash that starts no escape in {printed!r}"

    def one(m):
        slash, control, byte, short, wide = m.groups()
        if byte:
            assert int(byte, 16) >= 0x80, printed  # only undecodable bytes are written so
            return chr(0xDC00 + int(byte, 16))
        return slash or CONTROLS.get(control) or chr(int(short or wide, 16))

    return TOKEN.sub(one, printed)


@contextlib.contextmanager
def strict_stdout(encoding):
    """sys.stdout replaced by a stream that raises on what `encoding` cannot take;
    yields a function that returns what was printed, decoded."""
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding=encoding, errors="strict", newline="\n", write_through=True)
    saved, sys.stdout = sys.stdout, stream
    try:
        yield lambda: raw.getvalue().decode(encoding)
    finally:
        sys.stdout = saved
        stream.detach()  # the bytes outlive the wrapper
