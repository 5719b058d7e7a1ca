// Test-only extension: the checkpoint's zip directory check on any buffer
// (bytes, or a read-only mmap of a sparse file past 4 GiB).
#include <pybind11/pybind11.h>

#include "binding/pyutil.h"
#include "domain/zip_directory.h"

namespace py = pybind11;

PYBIND11_MODULE(_zip_directorycheck, m) {
  // read_directory(buffer) -> (folder, [(name, offset, size), ...]); ValueError
  // with the reason where the layout is not torch.save's
  m.def("read_directory", [](py::buffer data) {
    py::buffer_info info = data.request();
    zip_directory::Directory d;
    try {
      d = zip_directory::read_directory(static_cast<const uint8_t*>(info.ptr),
                                        static_cast<uint64_t>(info.size * info.itemsize));
    } catch (const zip_directory::ZipError& e) {
      common::raise(PyExc_ValueError, e.what());
    }
    py::list entries;
    for (const zip_directory::Entry& e : d.entries)
      entries.append(py::make_tuple(py::bytes(e.name), e.offset, e.size));
    return py::make_tuple(py::bytes(d.folder), entries);
  });
}
