"""The zip directory check every checkpoint passes (src/domain/zip_directory.h), through the
test-only _zip_directorycheck extension: what torch.save writes (on this PyTorch, on 1.13, past
4 GiB on 1.13 and 2.6) is read as Python's zipfile reads it; every layout it never writes is
refused, field by field and under seeded random mutation of the headers."""

import collections
import io
import json
import mmap
import pathlib
import random
import struct
import zipfile

import pytest
import torch

import _zip_directorycheck
from reference import torchzip
from reference.torchzip import Deflated, Record

DATA = pathlib.Path(__file__).parent / "data"
MAX32 = 0xFFFFFFFF


def saved(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    return buffer.getvalue()


def read(archive):
    return _zip_directorycheck.read_directory(archive)


def records(archive):
    """{name: bytes} as the check finds them."""
    _, entries = read(archive)
    return {name: bytes(archive[offset:offset + size]) for name, offset, size in entries}


@pytest.fixture(autouse=True)
def any_zip_version(monkeypatch):
    """zipfile refuses versions past 6.3, which PyTorch's reader never reads (nor the check)."""
    monkeypatch.setattr(zipfile, "MAX_EXTRACT_VERSION", 0xFFFF)


def zipfile_records(archive):
    """{name: bytes} as Python's zipfile reads them (names as stored). No crc is checked, as
    neither PyTorch's reader nor the directory check checks one."""
    out = {}
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        for info in z.infolist():
            del info.CRC
            with z.open(info) as f:
                out[info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")] = \
                    f.read()
    return out


SAVED = {
    "tensors": lambda: {"a": torch.ones(3), "i": torch.arange(5), "e": torch.empty(0), "f": 0.5},
    "module state": lambda: torch.nn.Linear(4, 3).state_dict(),
    "no tensor": lambda: None,
    "many storages": lambda: [torch.full((1,), i) for i in range(300)],
}


@pytest.mark.parametrize("name", [*SAVED, "by file name", "PyTorch 1.13 trainer checkpoint"])
def test_what_torch_save_writes_is_read_as_zipfile_reads_it(tmp_path, name):
    if name in SAVED:
        archive = saved(SAVED[name]())
    elif name == "by file name":  # the folder is named after the file
        torch.save({"w": torch.ones(2)}, tmp_path / "é ü.pth")
        archive = (tmp_path / "é ü.pth").read_bytes()
    else:
        archive = (DATA / "lm_cpu_torch1.13.pth").read_bytes()
    folder, entries = read(archive)
    assert records(archive) == zipfile_records(archive)
    assert all(name.startswith(folder) for name, _, _ in entries) and folder.endswith(b"/")
    # and the layout the tests write is torch.save's, byte for byte
    assert torchzip.write(torchzip.read(archive)) == archive


@pytest.fixture(params=["1.13", "2.6"])
def zip64(request, tmp_path):
    """sparse(patch=None): what torch.save's writer made of a record of 4 GiB + 100 zeros
    (data/0) between two small ones, on each version, as a sparse file (its non-zero parts kept,
    the zeros a hole) mapped read-only; `patch` changes its last part (bytearray) first."""
    kept = json.loads((DATA / f"zip64_torch{request.param}.json").read_text())

    def sparse(patch=None):
        path = tmp_path / "big.pth"
        with open(path, "wb") as f:
            f.truncate(kept["size"])
            for at, data in kept["chunks"]:
                data = bytearray.fromhex(data)
                if patch and at:
                    patch(data)
                f.seek(at)
                f.write(data)
        with open(path, "rb") as f:
            return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)

    return sparse


def test_records_past_4_gib_are_read_from_their_zip64_fields(zip64):
    with zip64() as m:
        folder, entries = read(m)
    found = {name[len(folder):]: (offset, size) for name, offset, size in entries}
    assert found[b"data.pkl"] == (64, 10) and found[b"data/0"] == (192, 2 ** 32 + 100)
    assert found[b"data/1"][1] == 3 and found[b"data/1"][0] > 2 ** 32 + 192


def unsaturated_offset(tail):
    """The end record's directory offset given in its 32 bits instead of all ones."""
    offset = struct.unpack_from("<Q", tail, len(tail) - 22 - 20 - 56 + 48)[0]
    struct.pack_into("<I", tail, len(tail) - 6, offset & MAX32)


def field_renamed(after):
    """The zip64 field that first follows `after` (a name), made a field of another kind."""
    def patch(tail):
        tail[tail.index(after + b"\x01\x00") + len(after)] = 2
    return patch


@pytest.mark.parametrize("patch, reason", [
    (unsaturated_offset, "end records disagree"),
    (field_renamed(b"/data/0"), "extra field"),  # the directory's, for the size past 4 GiB
    (field_renamed(b"/data/1"), "extra field"),  # the local one, for the offset past 4 GiB
], ids=["end record", "directory field", "local field"])
def test_zip64_fields_torch_save_does_not_write_are_refused(zip64, patch, reason):
    with zip64(patch) as m:
        with pytest.raises(ValueError, match=reason):
            read(m)


# ---- what torch.save never writes ---------------------------------------------------------

# {"w": 4 floats, "e": nothing}: data/0 holds 16 bytes, data/1 none
BASE = saved({"w": torch.ones(4), "e": torch.empty(0)})


def index(inner):
    """The position of record `inner` (its name without the folder) in BASE."""
    return next(i for i, r in enumerate(torchzip.read(BASE)) if r.name.endswith(b"/" + inner))


def changed(*items):
    """BASE with the changes written as in reference.torchzip, records named by their inner
    names: "data/0:c.method=8"."""
    text = ";".join(f"{index(t.split(':')[0].encode())}{t.split(':')[1]}" if ":" in t else t
                    for t in items)
    return torchzip.changed(torchzip.read(BASE), text)


def with_records(change):
    """BASE with its records as change(list of records) leaves them."""
    records = torchzip.read(BASE)
    return torchzip.write(change(records) or records)


def name(inner):
    return torchzip.read(BASE)[0].name.split(b"/")[0] + b"/" + inner


LAYOUTS = {
    # what each record is stored as, and how the headers describe it
    "deflated record": (changed("data/0:.deflate=1"), "compressed (method 8)"),
    "method 12 in both headers": (changed("data/0:l.method=12", "data/0:c.method=12"),
                                  "compressed (method 12)"),
    "method only in the directory": (changed("data/0:c.method=8"), "compressed (method 8)"),
    "method only in the local header": (changed("data/0:l.method=8"), "flags or method"),
    "encrypted": (changed("data/0:l.flags=^1", "data/0:c.flags=^1"), "encrypted"),
    "strongly encrypted": (changed("data/0:l.flags=^64", "data/0:c.flags=^64"), "encrypted"),
    "no descriptor flag": (changed("data/0:l.flags=2048", "data/0:c.flags=2048"), "flags 2048"),
    "descriptor flag on an empty record": (changed("data/1:l.flags=2056", "data/1:c.flags=2056"),
                                           "flags 2056"),
    "flags only in the local header": (changed("data/0:l.flags=^2"), "flags or method"),
    "sizes that differ": (changed("data/0:c.compressed=+1"),
                          "compressed size 17 other than its size 16"),
    "both sizes larger": (changed("data/0:c.compressed=+64", "data/0:c.size=+64"), "descriptor"),
    "both sizes smaller": (changed(*[f"data/0:{p}.{f}=-4" for p in "cd"
                                     for f in ("compressed", "size")]), "descriptor"),
    "sizes past the file": (changed("data/0:c.compressed=2147483648", "data/0:c.size=2147483648"),
                            "past the central directory"),
    "sizes in the local header": (changed("data/0:l.size=16", "data/0:l.compressed=16"),
                                  "local header holds a crc or sizes"),
    "crc in the local header": (changed("data/0:l.crc=1"), "local header holds a crc"),
    "descriptor crc": (changed("data/0:d.crc=^1"), "descriptor disagrees"),
    "descriptor size": (changed("data/0:d.size=+1"), "descriptor disagrees"),
    "no descriptor": (changed("data/0:d.drop=1"), "descriptor disagrees"),
    "crc of an empty record": (changed("data/1:c.crc=1"), "is empty, but its crc"),
    # where records lie
    "local header one byte later": (changed("data/0:c.offset=+1"), "does not start where"),
    "local header of the record before": (changed("data/0:c.offset=0"), "does not start where"),
    "data between records": (changed("data/0:.after=junk"), "does not start where"),
    "data between records, offsets moved": (changed("data/0:.before=junk", "data/0:c.offset=+4"),
                                            "does not start where"),
    "data before the directory": (changed(f"{len(torchzip.read(BASE)) - 1}.after=junk"),
                                  "between the records and the central directory"),
    "data before the archive": (changed("e.before=junk"), "zip64 locator"),
    "data after the archive": (changed("e.after=junk"), "does not end with its end record"),
    "archive comment": (changed("e.comment=junk"), "does not end with its end record"),
    "entry comment": (changed("data/0:c.comment=junk"), "comment or another disk"),
    "entry on another disk": (changed("data/0:c.disk=1"), "comment or another disk"),
    "one entry fewer": (changed("e.entries=-1"), "holds more than its entries"),
    "one entry more": (changed("e.entries=+1"), "entries"),
    "directory said to start later": (changed("e.offset=+1"), "central directory"),
    "directory said to be longer": (changed("e.size=+46"), "central directory"),
    "locator pointing elsewhere": (changed("e.at=-1"), "zip64 locator"),
    "truncated by a byte": (BASE[:-1], "does not end with its end record"),
    "nothing": (b"", "truncated"),
    "no records": (torchzip.write([]), "holds no records"),
    # extra fields
    "extra field of another kind": (changed(r"data/0:l.extra=UT\x00\x00"), "extra field"),
    "two padding fields": (changed(r"data/0:l.extra=FB\x00\x00FB\x00\x00"), "extra field"),
    "malformed extra field": (changed(r"data/0:l.extra=FB\x04\x00"), "malformed"),
    "zip64 field it does not need": (changed(r"data/0:l.extra=\x01\x00\x08\x00" + r"\x00" * 8),
                                     "zip64 field it does not need"),
    "extra field in the directory": (changed(r"data/0:c.extra=FB\x00\x00"), "extra field"),
    "sizes widened without need": (changed(
        "data/0:c.size=4294967295", "data/0:c.compressed=4294967295",
        r"data/0:c.extra=\x01\x00\x10\x00\x10" + r"\x00" * 7 + r"\x10" + r"\x00" * 7),
        "extra field"),
    # names
    "local name of another case": (changed("data/0:l.name=" + name(b"DATA/0").decode()),
                                   "another name in its local header"),
    "name twice": (with_records(lambda r: r + [Record(name(b"data/0"), b"")]), "lists"),
    "names alike but for case": (with_records(lambda r: r + [Record(name(b"Data/0"), b"")]),
                                 "one record to its reader"),
    "record outside the folder": (with_records(lambda r: r + [Record(b"other/data/0", b"")]),
                                  "outside the archive's folder"),
    "the folder alone": (with_records(lambda r: r + [Record(name(b""), b"")]),
                         "outside the archive's folder"),
    "first record in no folder": (with_records(lambda r: [Record(b"data.pkl", b"")] + r),
                                  "not in a folder"),
    "NUL in a name": (with_records(lambda r: r + [Record(name(b"data/0\0"), b"")]), "NUL"),
}


def test_torch_save_layout_is_read():
    assert records(BASE) == zipfile_records(BASE) and changed() == BASE


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_torch_save_never_writes_are_refused(layout):
    archive, reason = LAYOUTS[layout]
    with pytest.raises(ValueError) as e:
        read(archive)
    assert reason in str(e.value)


def test_inert_fields_are_left_alone():
    """Times, versions, attributes and the padding's contents: no reader acts on them."""
    archive = changed("data/0:l.time=7", "data/0:c.date=9", "data/0:c.made=798",
                      "data/0:l.version=20", "data/0:c.internal=1", "data/0:c.external=32",
                      r"data/0:l.extra=FB\x03\x00abc")
    assert records(archive) == records(BASE) == zipfile_records(archive)


def test_changed_headers_read_the_same_records_or_are_refused():
    """Seeded changes of methods, flags, both sizes, crc, names, offsets, extra fields and the
    end records: what is read is exactly what Python's zipfile reads and what was written."""
    rng = random.Random(5)
    written = torchzip.read(BASE)
    expected = records(BASE)
    outcomes = collections.Counter()
    for _ in range(600):
        text = torchzip.random_changes(rng, written)
        archive = torchzip.changed(written, text)
        try:
            found = records(archive)
        except ValueError:
            outcomes["refused"] += 1
            continue
        outcomes["read"] += 1
        assert found == zipfile_records(archive), text
        assert all(expected.get(n, data) == data for n, data in found.items()), text
    assert outcomes["read"] and outcomes["refused"]


def test_changed_header_bytes_read_the_same_records_or_are_refused():
    """Seeded random bytes anywhere outside the records' own bytes."""
    rng = random.Random(6)
    _, entries = read(BASE)
    stored = {at for _, offset, size in entries for at in range(offset, offset + size)}
    headers = [at for at in range(len(BASE)) if at not in stored]
    expected = records(BASE)
    outcomes = collections.Counter()
    for _ in range(2000):
        archive = bytearray(BASE)
        for _ in range(rng.randint(1, 4)):
            archive[rng.choice(headers)] = rng.randrange(256)
        try:
            found = records(bytes(archive))
        except ValueError:
            outcomes["refused"] += 1
            continue
        outcomes["read"] += 1
        assert found == expected == zipfile_records(bytes(archive))
    assert outcomes["read"] and outcomes["refused"]
