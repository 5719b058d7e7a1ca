// libFuzzer harness for the whole checkpoint reader on PyTorch 1.13: the
// zip directory check of src/domain/zip_directory.h, the archive as
// src/domain/checkpoint.h opens it (PyTorch's zip reader over the checked
// bytes), the bounds of src/domain/pickle_bounds.h, then the restricted
// reader of src/domain/unpickle.h, in an embedded interpreter with torch
// imported. Run from the repository root (it imports tests/reference).
//
// Each input is a data.pkl, optionally after a first line naming the other
// records of the archive and their sizes, and changes of its headers
// ("#records archive/data/0=64;archive/DATA/0=4;@2c.method=8;@e.offset=+1\n",
// the changes as reference/torchzip.py writes them: record 0 is data.pkl, 1
// version, then the named ones); without one the archive holds
// archive/data/0 to archive/data/9 (64 bytes each) and archive/data/big
// (1 MiB). The archive is laid out as torch.save lays it out. Storages are
// copied as a CUDA restore copies them (resizable), so a tensor that reaches
// past its storage grows it. Anything but a Python exception, a refusal or a
// value is a bug; so is a storage read past its record, or one that grew
// while the value was built. Run with ASAN_OPTIONS=detect_leaks=0 (the
// interpreter keeps its objects alive) and PYTHONMALLOC=malloc.
#include <pybind11/embed.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "domain/checkpoint.h"

namespace py = pybind11;

namespace {

constexpr const char* kHarness = R"(
import os, sys

sys.path.insert(0, "tests")
from reference import torchzip

DEFAULT = [(f"archive/data/{i}", 64) for i in range(10)] + [("archive/data/big", 1 << 20)]
CONTENT = bytes(i % 251 for i in range(1 << 20))


def records(header):
    """The named records, and the changes of the headers."""
    named, changes = [], []
    for item in header.split(";")[:32]:
        if item.startswith("@"):
            changes.append(item[1:])
            continue
        name, _, size = item.rpartition("=")
        if name and size.isdigit():
            named.append((name, min(int(size), 1 << 20)))
    return named, ";".join(changes)


def archive(data):
    """The checkpoint file: data.pkl first, as torch.save writes it, then the records."""
    named, changes = DEFAULT, ""
    if data.startswith(b"#records "):
        header, _, data = data.partition(b"\n")
        named, changes = records(header[9:].decode("latin-1"))
    written = [torchzip.Record(b"archive/data.pkl", data), torchzip.Record(b"archive/version", b"3\n")]
    written += [torchzip.Record(name.encode("latin-1"), CONTENT[:size]) for name, size in named]
    return torchzip.changed(written, changes)


class CheckingReader:
    """PyTorch's reader, aborting where a storage would be read past its record."""

    def __init__(self, real):
        self.real = real

    def get_record(self, name):
        return self.real.get_record(name)

    def get_storage_from_record(self, name, nbytes, dtype):
        if nbytes > len(self.real.get_record(name)):
            os.abort()
        return self.real.get_storage_from_record(name, nbytes, dtype)


class Copies:
    """A map_location that copies every storage, and then checks none grew."""

    def __init__(self):
        self.made = []

    def __call__(self, storage, location):
        copy = storage.clone()
        self.made.append((copy, copy.nbytes()))
        return copy

    def check(self):
        for copy, nbytes in self.made:
            if copy.nbytes() != nbytes:
                os.abort()
)";

py::dict* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // never finalized: libtorch's static registries are gone by then
  new py::scoped_interpreter();
  py::module_::import("torch");
  harness = new py::dict();
  py::exec(kHarness, *harness);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkpoint::detail::SparseStateGuard guard;
  py::object copies = (*harness)["Copies"]();
  try {
    py::bytes file = (*harness)["archive"](py::bytes(reinterpret_cast<const char*>(data), size));
    checkpoint::detail::Archive archive = checkpoint::detail::open_archive(file);
    archive.reader = (*harness)["CheckingReader"](archive.reader);
    checkpoint::detail::check_bounds(archive);
    py::object value = checkpoint::detail::ZipCheckpoint(archive, copies).load(archive.pickle);
    py::repr(value);  // what a caller may do with any value it is given
  } catch (py::error_already_set&) {
    guard.restore();
  }
  copies.attr("check")();
  return 0;
}
