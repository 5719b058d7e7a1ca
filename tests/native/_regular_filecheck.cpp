// Test-only extension: regular_file.h's read, and its core with a call
// between the open and the read (where a test changes the file).
#include <pybind11/pybind11.h>

#include <string>

#include "domain/regular_file.h"

namespace py = pybind11;

PYBIND11_MODULE(_regular_filecheck, m) {
  // read(path) -> (bytes, st_mode, st_size)
  m.def("read", [](py::object path) {
    const regular_file::Contents c = regular_file::read(path);
    return py::make_tuple(c.data, c.status.st_mode, c.status.st_size);
  });
  // read_after(path, between) -> bytes: between() runs after the open
  m.def("read_after", [](py::object path, py::object between) -> py::bytes {
    py::module_ os = py::module_::import("os");
    const std::string name = py::bytes(os.attr("fsencode")(path));
    try {
      regular_file::File file(name.c_str());
      between();
      std::string out(static_cast<size_t>(file.size()), '\0');
      file.read_at(0, out.data(), out.size());
      return py::bytes(out);
    } catch (const regular_file::Error& e) {
      regular_file::raise_error(e, os.attr("fspath")(path));
    }
  });
}
