"""Zip archives laid out byte for byte as torch.save lays them out (PyTorch's zip writer, the same
on 1.13 and 2.x, for archives under 4 GiB), with a hook that changes any header field, so tests
and the reader fuzz target can hand the checkpoint reader what torch.save never writes beside what
it does."""

import struct
import zlib
from dataclasses import dataclass, field

ALIGNMENT = 64  # where the writer puts each record's bytes
UTF8, HAS_DESCRIPTOR = 0x800, 0x8
LOCAL = "<IHHHHHIIIHH"
CENTRAL = "<IHHHHHHIIIHHHHHII"
DESCRIPTOR = "<IIII"
END64, LOCATOR, END = "<IQHHIIQQQQ", "<IIQI", "<IHHHHIIH"


@dataclass
class Deflated:
    """What a record holds, stored deflated (method 8) as torch.save never stores it."""
    stored: bytes
    size: int  # once inflated
    crc: int

    @classmethod
    def of(cls, *parts):
        """`parts` deflated one after another: each (bytes, times) compressed once and repeated
        (a full flush makes the pieces independent), so a GiB of zeros costs a MB."""
        stored, size, crc = [], 0, 0
        for data, times in parts:
            z = zlib.compressobj(9, zlib.DEFLATED, -15)
            piece = z.compress(data) + z.flush(zlib.Z_FULL_FLUSH)
            stored.append(piece * times)
            size += len(data) * times
            for _ in range(times):
                crc = zlib.crc32(data, crc)
        stored.append(zlib.compressobj(9, zlib.DEFLATED, -15).flush())  # the final block
        return cls(b"".join(stored), size, crc)


@dataclass
class Record:
    name: bytes  # the whole name, folder included
    data: object  # bytes, or Deflated


@dataclass
class Headers:
    """One record's fields as they are about to be written; a patch may change any of them.
    An empty descriptor is left out; `before` and `after` are bytes put around the record."""
    local: dict = field(default_factory=dict)
    descriptor: dict = field(default_factory=dict)
    central: dict = field(default_factory=dict)
    before: bytes = b""
    after: bytes = b""


def headers(record, at):
    """The bytes torch.save would store for `record`, whose local header starts at `at`, and the
    headers it writes (the method aside: 8 for what is deflated)."""
    start = at + struct.calcsize(LOCAL) + len(record.name) + 4
    padding = -start % ALIGNMENT
    deflated = isinstance(record.data, Deflated)
    stored = record.data.stored if deflated else record.data
    size = record.data.size if deflated else len(stored)
    crc = record.data.crc if deflated else zlib.crc32(stored)
    flags = UTF8 | (HAS_DESCRIPTOR if size else 0)
    method = 8 if deflated else 0
    return stored, Headers(
        local=dict(signature=0x04034B50, version=0, flags=flags, method=method, time=0, date=0,
                   crc=0, compressed=0, size=0, name=record.name,
                   extra=b"FB" + struct.pack("<H", padding) + b"Z" * padding),
        descriptor=dict(signature=0x08074B50, crc=crc, compressed=len(stored),
                        size=size) if size else {},
        central=dict(signature=0x02014B50, made=0, version=0, flags=flags, method=method, time=0,
                     date=0, crc=crc, compressed=len(stored), size=size,
                     name=record.name, extra=b"", comment=b"", disk=0, internal=0, external=0,
                     offset=at))


def pack_local(h):
    return struct.pack(LOCAL, h["signature"], h["version"], h["flags"], h["method"], h["time"],
                       h["date"], h["crc"], h["compressed"], h["size"], len(h["name"]),
                       len(h["extra"])) + h["name"] + h["extra"]


def pack_descriptor(h):
    return struct.pack(DESCRIPTOR, h["signature"], h["crc"], h["compressed"], h["size"]) if h else b""


def pack_central(h):
    return struct.pack(CENTRAL, h["signature"], h["made"], h["version"], h["flags"], h["method"],
                       h["time"], h["date"], h["crc"], h["compressed"], h["size"], len(h["name"]),
                       len(h["extra"]), len(h["comment"]), h["disk"], h["internal"], h["external"],
                       h["offset"]) + h["name"] + h["extra"] + h["comment"]


def pack_end(e):
    """The zip64 end record, its locator and the end record, as the writer always writes them."""
    at = e["at"]
    return (struct.pack(END64, 0x06064B50, 44, 0x031E, 45, 0, 0, e["entries"], e["entries"],
                        e["size"], e["offset"])
            + struct.pack(LOCATOR, 0x07064B50, 0, at, 1)
            + struct.pack(END, 0x06054B50, 0, 0, min(e["entries"], 0xFFFF),
                          min(e["entries"], 0xFFFF), e["size"], e["offset"], len(e["comment"]))
            + e["comment"])


def write(records, patch=None):
    """The archive of `records` as torch.save writes it. patch(i, Headers) may change record i's
    fields before they are packed, and patch(None, end) the end records' (entries, offset, size,
    at: where the zip64 end record is said to be, comment; before and after: bytes put around
    the whole archive)."""
    out = bytearray()
    centrals = []
    for i, record in enumerate(records):
        stored, h = headers(record, len(out))
        if patch:
            patch(i, h)
        out += h.before + pack_local(h.local) + stored + pack_descriptor(h.descriptor) + h.after
        centrals.append(h.central)
    offset = len(out)
    for h in centrals:
        out += pack_central(h)
    end = dict(entries=len(centrals), offset=offset, size=len(out) - offset, at=len(out),
               comment=b"", before=b"", after=b"")
    if patch:
        patch(None, end)
    return end["before"] + bytes(out) + pack_end(end) + end["after"]


def read(archive):
    """The records of an archive torch.save wrote (under 4 GiB), in the file's order."""
    entries, _, offset = struct.unpack_from("<QQQ", archive, len(archive) - 22 - 20 - 56 + 32)
    out = []
    for _ in range(entries):
        c = struct.unpack_from(CENTRAL, archive, offset)
        name = archive[offset + 46:offset + 46 + c[10]]
        local = struct.unpack_from(LOCAL, archive, c[16])
        start = c[16] + struct.calcsize(LOCAL) + local[9] + local[10]
        out.append(Record(name, archive[start:start + c[9]]))
        offset += 46 + c[10] + c[11] + c[12]
    return out


def replaced(archive, replace):
    """The archive with each record's bytes replaced by replace(inner name, bytes), the name
    without its folder; new bytes may be of any size."""
    return write([Record(r.name, replace(r.name.split(b"/", 1)[1].decode(), r.data))
                  for r in read(archive)])


# ---- changes written as text: "2c.method=8;0l.flags=^1;e.offset=+4;1.deflate=1" -------------
# Each change is target.field=value. The target is a record's index followed by l (its local
# header), c (its central entry) or d (its descriptor), the index alone (the record itself:
# deflate, before, after) or e (the end records). A number may be absolute or +n, -n or ^n of
# what torch.save writes; bytes are text with Python's escapes; d.drop=1 leaves the descriptor
# out. Changes that name nothing are ignored, so any text is a valid list of changes.

WIDTH = dict(version=16, made=16, flags=16, method=16, time=16, date=16, disk=16, internal=16)
BYTES = {"name", "extra", "comment", "before", "after"}


def number(value, current, width):
    if value[:1] in "+-^":
        n = int(value[1:])
        current = current + n if value[0] == "+" else current - n if value[0] == "-" else current ^ n
    else:
        current = int(value)
    return current % (1 << width)


def parse(text):
    """[(index or "e", part, field, value)] of the changes in `text`, those it can read."""
    out = []
    for item in text.split(";"):
        target, _, rest = item.partition(".")
        name, eq, value = rest.partition("=")
        part = target[-1:] if target[-1:] in ("l", "c", "d") else ""
        index = target[:-1] if part else target
        if not eq or not (index == "e" or index.isdigit()):
            continue
        try:
            value = __import__("codecs").escape_decode(value.encode("latin-1"))[0] \
                if name in BYTES else value
            if name not in BYTES:
                number(value, 0, 64)
        except (ValueError, UnicodeEncodeError):
            continue
        out.append((index if index == "e" else int(index), part, name, value))
    return out


def apply(fields, name, value, width=32):
    if name in BYTES:
        fields[name] = value
    elif name in fields and isinstance(fields[name], int):
        fields[name] = number(value, fields[name], WIDTH.get(name, width))


def changed(records, text):
    """The archive of `records` as torch.save writes it, with the changes of `text` made."""
    changes = parse(text)
    records = [Record(r.name, Deflated.of((r.data, 1)))
               if any(c == (i, "", "deflate", "1") for c in changes) and isinstance(r.data, bytes)
               else r for i, r in enumerate(records)]

    def patch(i, h):
        for index, part, name, value in changes:
            if index == "e" and i is None:
                apply(h, name, value, 64 if name == "entries" else 32)
            elif index == i and part == "d" and name == "drop":
                h.descriptor.clear()
            elif index == i and part:
                apply({"l": h.local, "c": h.central, "d": h.descriptor}[part], name, value)
            elif index == i and name in ("before", "after"):
                setattr(h, name, value)

    return write(records, patch)


NUMBERS = {"l": ["version", "flags", "method", "time", "date", "crc", "compressed", "size"],
           "c": ["made", "version", "flags", "method", "time", "date", "crc", "compressed", "size",
                 "disk", "internal", "external", "offset"],
           "d": ["signature", "crc", "compressed", "size"],
           "e": ["entries", "offset", "size", "at"]}
TEXTS = {"l": ["name", "extra"], "c": ["name", "extra", "comment"], "": ["before", "after"],
         "e": ["comment", "before", "after"]}
VALUES = ["0", "1", "8", "12", "99", "2048", "2056", "2057", "2120", "65535", "4294967295",
          "2147483648", "+1", "-1", "+64", "-16", "^1", "^8", "^64", "^2048"]


def escaped(data):
    return "".join(chr(b) if 32 < b < 127 and b not in b";\\" else f"\\x{b:02x}" for b in data)


def random_text(rng, records, name):
    """Bytes another writer, a mistake or an attacker might put in a name or extra field."""
    if name == "name":
        other = rng.choice(records).name
        at = rng.randrange(len(other))
        return rng.choice([other, other.swapcase(), b"./" + other, other + b"\0",
                           other[:at] + bytes([other[at] ^ 0x20]) + other[at + 1:],
                           b"other/" + other.split(b"/", 1)[-1]])
    if name == "extra":
        padding = bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
        return rng.choice([b"FB" + struct.pack("<H", len(padding)) + padding,  # other padding
                           b"UT\x00\x00", b"\x01\x00\x08\x00" + bytes(8) + b"FB\x00\x00",
                           b"FB\x00\x00FB\x00\x00", padding])
    return rng.choice([b"x", b"\0" * 4, b"PK\x05\x06" + bytes(18), b"PK\x03\x04"])


def random_changes(rng, records, count=3):
    """Up to `count` changes of the headers torch.save writes for `records`, drawn from `rng`."""
    items = []
    for _ in range(rng.randint(1, count)):
        part = rng.choice(["l", "c", "d", "", "e"])
        target = "e" if part == "e" else f"{rng.randrange(len(records))}{part}"
        kind = rng.random()
        if part == "" and kind < 0.3:
            items.append(f"{target}.deflate=1")
        elif part == "d" and kind < 0.1:
            items.append(f"{target}.drop=1")
        elif part in TEXTS and (part == "" or kind < 0.3):
            name = rng.choice(TEXTS[part])
            items.append(f"{target}.{name}={escaped(random_text(rng, records, name))}")
        else:
            items.append(f"{target}.{rng.choice(NUMBERS[part])}={rng.choice(VALUES)}")
    return ";".join(items)
