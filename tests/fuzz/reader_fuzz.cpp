// libFuzzer harness for the whole checkpoint reader on PyTorch 1.13: the
// archive of src/domain/checkpoint.h as PyTorch's zip reader reads it, the
// bounds of src/domain/pickle_bounds.h, then the restricted reader of
// src/domain/unpickle.h, in an embedded interpreter with torch imported.
//
// Each input is a data.pkl, optionally after a first line naming the other
// records of the archive and their sizes ("#records archive/data/0=64;
// archive/DATA/0=4\n"); without one the archive holds archive/data/0 to
// archive/data/9 (64 bytes each) and archive/data/big (1 MiB). Storages are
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
import io, os, zipfile

DEFAULT = [(f"archive/data/{i}", 64) for i in range(10)] + [("archive/data/big", 1 << 20)]
CONTENT = bytes(i % 251 for i in range(1 << 20))


def records(header):
    out = []
    for item in header.split(";")[:32]:
        name, _, size = item.rpartition("=")
        if name and size.isdigit():
            out.append((name, min(int(size), 1 << 20)))
    return out


def archive(data):
    """The checkpoint file: data.pkl first, as torch.save writes it, then the records."""
    named = DEFAULT
    if data.startswith(b"#records "):
        header, _, data = data.partition(b"\n")
        named = records(header[9:].decode("latin-1"))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", data)
        z.writestr("archive/version", b"3\n")
        for name, size in named:
            z.writestr(name, CONTENT[:size])
    buffer.seek(0)
    return buffer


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
    py::object file = (*harness)["archive"](py::bytes(reinterpret_cast<const char*>(data), size));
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
