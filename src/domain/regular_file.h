// Reading a file a user names: opened once without waiting, its descriptor
// checked to be a regular file, and read through that descriptor only. A
// FIFO, a device or a socket put at the name, even between two looks at it,
// is refused instead of waited on or read for ever; a file that shrinks while
// it is read is refused instead of taken short.
//
// The core is plain C++ (the .npy reader and the fuzz targets use it without
// Python); where the interpreter's headers are at hand, read() gives the
// bytes to Python and raises OSErrors that name the file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace common {
namespace regular_file {

struct Error : std::runtime_error {
  enum Kind { kOs, kNotRegular, kShrank };
  Error(Kind k, int e, const std::string& what) : std::runtime_error(what), kind(k), err(e) {}
  Kind kind;
  int err;  // errno, for kOs
};

[[noreturn]] inline void fail_os(int err) { throw Error(Error::kOs, err, std::strerror(err)); }

// What a file that is not a regular one is, in words.
inline std::string what_it_is(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

[[noreturn]] inline void fail_not_regular(const std::string& what) {
  throw Error(Error::kNotRegular, 0, "Not a regular file (" + what + ")");
}

// A regular file open for reading, with its status as fstat gave it then.
class File {
 public:
  explicit File(const char* path) {
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer
    do fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd_ < 0 && errno == EINTR);
    // sockets, and devices without a driver, cannot be opened at all
    if (fd_ < 0 && errno == ENXIO) fail_not_regular("a socket or a device");
    if (fd_ < 0) fail_os(errno);
    try {
      check();
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { ::close(fd_); }

  const struct stat& status() const { return status_; }
  uint64_t size() const { return static_cast<uint64_t>(status_.st_size); }

  // Fills dst with n bytes from offset off; a file that ends before them shrank.
  void read_at(uint64_t off, void* dst, size_t n) const {
    auto* out = static_cast<unsigned char*>(dst);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(off));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_os(errno);
      if (got == 0) throw Error(Error::kShrank, 0, "The file shrank while it was read");
      out += got;
      off += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
  }

 private:
  void check() {
    if (::fstat(fd_, &status_) != 0) fail_os(errno);
    if (S_ISDIR(status_.st_mode)) fail_os(EISDIR);
    if (!S_ISREG(status_.st_mode)) fail_not_regular(what_it_is(status_.st_mode));
  }

  int fd_ = -1;
  struct stat status_ = {};
};

}  // namespace regular_file
}  // namespace common

// read() for Python, wherever the interpreter's headers are at hand (the .npy
// fuzz target is built without them)
#if __has_include(<Python.h>)
#include <pybind11/pybind11.h>

namespace common {
namespace regular_file {
namespace py = pybind11;

// The exception the standard library's copies raise for such files.
inline py::object special_file_error() {
  return py::module_::import("shutil").attr("SpecialFileError");
}

// The failure as an OSError naming `name`: the errno's own subclass
// (FileNotFoundError, IsADirectoryError, PermissionError, ...) where there is
// one, SpecialFileError for what is not a regular file.
[[noreturn]] inline void raise_error(const Error& e, py::handle name) {
  if (e.kind == Error::kOs) {
    errno = e.err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
  }
  py::object message = py::str(std::string(e.what()) + ": ") + py::repr(name);
  PyErr_SetObject(e.kind == Error::kNotRegular ? special_file_error().ptr() : PyExc_OSError,
                  message.ptr());
  throw py::error_already_set();
}

struct Contents {
  py::bytes data;
  struct stat status = {};  // of the descriptor the bytes were read through
};

// The regular file at `path` (str, bytes or os.PathLike), read whole through
// one descriptor without the GIL: the bytes are those of one file, even if
// another is put at the name meanwhile.
inline Contents read(py::handle path) {
  py::object name = py::module_::import("os").attr("fspath")(path);
  PyObject* converted = nullptr;  // refuses an embedded NUL, which would cut the name short
  if (!PyUnicode_FSConverter(name.ptr(), &converted)) throw py::error_already_set();
  const std::string encoded = py::reinterpret_steal<py::bytes>(converted);
  Contents out;
  try {
    std::unique_ptr<File> file;
    {
      py::gil_scoped_release nogil;
      file = std::make_unique<File>(encoded.c_str());
    }
    out.status = file->status();
    // filled before anything else can see it
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(file->size()));
    if (!bytes) throw py::error_already_set();
    out.data = py::reinterpret_steal<py::bytes>(bytes);
    char* data = PyBytes_AS_STRING(out.data.ptr());
    py::gil_scoped_release nogil;
    file->read_at(0, data, static_cast<size_t>(file->size()));
  } catch (const Error& e) {
    raise_error(e, name);
  }
  return out;
}

}  // namespace regular_file
}  // namespace common
#endif

namespace regular_file = common::regular_file;
