"""How the examples print: every piece as its stream can take it, a user's names escaped.

Any text (the examples' own words, a transcript, an error's message) is
printed as it is, except that a byte that did not decode (the lone surrogate
U+DC80-U+DCFF that Python's surrogateescape leaves for it) prints as \\xNN
and any other character the stream's encoding cannot take as \\uXXXX or
\\UXXXXXXXX: the toolkit's own print follows the same rule. A name (a path,
a file name) is also kept on one line and printed so that it maps back to
exactly one name: a backslash prints as \\\\, tab, newline and carriage return
as \\t, \\n and \\r, and any other control character (Unicode Cc) and the line
and paragraph separators as \\uXXXX.
"""

import os
import re
import sys

UNDECODED = re.compile("[\udc80-\udcff]")  # what surrogateescape makes of bytes 0x80-0xff
NAME_ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
# the other characters a name may not print as they are: C0, DEL and C1 controls, and the
# line and paragraph separators that str.splitlines also breaks at
NAME_CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def encoding_of(stream):
    """The codec `stream` writes with: UTF-8 where it names none (a str sink such as
    io.StringIO), ASCII where it names one that is no text encoding Python knows."""
    name = getattr(stream, "encoding", None)
    if not isinstance(name, str):
        return "utf-8"
    try:
        "".encode(name)
    except (LookupError, ValueError):
        return "ascii"
    return name


def encodes(text, encoding):
    try:
        text.encode(encoding)
    except UnicodeEncodeError:
        return False
    return True


def escape(char):
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:
        return f"\\x{code - 0xDC00:02x}"
    return f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08x}"


def stream_safe(text, encoding):
    """`text` with undecoded bytes and the characters `encoding` cannot take escaped."""
    if encodes(text, encoding) and not UNDECODED.search(text):
        return text
    return "".join(escape(c) if UNDECODED.match(c) or not encodes(c, encoding) else c for c in text)


def name_escaped(name):
    """`name` with backslashes, line breaks and other control characters escaped."""
    return "".join(NAME_ESCAPES.get(c) or (escape(c) if NAME_CONTROLS.match(c) else c) for c in name)


class Name:
    """A user's name (a path, a file name) among a line's pieces: printed escaped."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = os.fsdecode(value)


def line(stream, *pieces):
    """The pieces joined as `stream` can take them, names escaped."""
    encoding = encoding_of(stream)
    return "".join(stream_safe(name_escaped(p.value) if isinstance(p, Name) else str(p), encoding)
                   for p in pieces)


def say(*pieces, file=None, flush=False):
    """Prints one line of the pieces on `file` (default: stdout)."""
    file = sys.stdout if file is None else file
    print(line(file, *pieces), file=file, flush=flush)
