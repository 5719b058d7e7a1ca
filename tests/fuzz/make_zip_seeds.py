"""Writes zip archives as fuzzing seeds for zip_fuzz.cpp: what torch.save writes for a few small
records, and each with its headers changed as torch.save never writes them (a record deflated,
methods, flags, both sizes, crc, names, offsets, extra fields, the end records)."""

import io
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference import torchzip  # noqa: E402

# changes of record {0}, data/0 (as written in reference/torchzip.py)
CHANGES = {
    "deflated": "{0}.deflate=1",
    "method": "{0}l.method=8;{0}c.method=8",
    "method_central": "{0}c.method=8",
    "flags": "{0}l.flags=2048;{0}c.flags=2048",
    "encrypted": "{0}l.flags=^1;{0}c.flags=^1",
    "sizes": "{0}c.compressed=+64;{0}c.size=+64",
    "sizes_differ": "{0}c.size=+1",
    "descriptor": "{0}d.size=-1",
    "no_descriptor": "{0}d.drop=1",
    "local_sizes": "{0}l.size=16;{0}l.compressed=16",
    "name": "{0}l.name=archive/DATA/0",
    "offset": "{0}c.offset=+1",
    "gap": "{0}.after=junk",
    "extra": r"{0}l.extra=UT\x00\x00",
    "zip64": r"{0}c.size=4294967295;{0}c.compressed=4294967295;{0}c.extra=\x01\x00\x10\x00"
             + (r"\x10" + r"\x00" * 7) * 2,
    "comment": "e.comment=junk",
    "entries": "e.entries=+1",
}


def saved(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    return buffer.getvalue()


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    archives = {"tensors": saved({"w": torch.ones(4), "e": torch.empty(0), "f": 0.5}),
                "nothing": saved(None), "shared": saved([torch.arange(3)] * 2)}
    for name, archive in archives.items():
        with open(os.path.join(out_dir, name + ".zip"), "wb") as f:
            f.write(archive)
    records = torchzip.read(archives["tensors"])
    data0 = next(i for i, r in enumerate(records) if r.name.endswith(b"/data/0"))
    for name, text in CHANGES.items():
        with open(os.path.join(out_dir, f"tensors_{name}.zip"), "wb") as f:
            f.write(torchzip.changed(records, text.format(data0)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "seeds")
