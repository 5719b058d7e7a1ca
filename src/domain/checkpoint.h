// Reading a checkpoint file without running any code it may hold.
//
// The file is read once, through one descriptor (regular_file.h), and only
// those bytes are read from then on. Its zip directory must be laid out as
// torch.save lays it out (zip_directory.h: every record stored, never
// compressed, both headers agreeing), so each record's size is the number of
// bytes it holds in the file. Every file then passes the same bounds
// (pickle_bounds.h: nesting depth, memory and expansion in proportion to the
// pickle, every storage and tensor inside the records the directory lists),
// on every PyTorch version; only then is it read: by PyTorch's weights-only
// torch.load where that reads floats (2.x), else (1.13) by the restricted
// reader of unpickle.h, which admits what the weights-only mode admits plus
// floats. torch.load is not handed a restricted pickle_module instead: 1.13
// silently swaps it for pickle. Only PyTorch's zip format is read: the bounds
// cannot be measured on the legacy one.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <string>

#include "binding/compat.h"
#include "binding/pyutil.h"
#include "binding/text.h"
#include "domain/pickle_bounds.h"
#include "domain/regular_file.h"
#include "domain/unpickle.h"
#include "domain/zip_directory.h"

namespace common {
namespace checkpoint {
namespace py = pybind11;

namespace detail {

[[noreturn]] inline void refuse_checkpoint(const std::string& why) {
  common::raise(py::module_::import("pickle").attr("UnpicklingError"), why);
}

// A checkpoint's bytes, their zip directory as validated, and PyTorch's own
// reader over those same bytes.
struct Archive {
  py::bytes file;
  zip_directory::Directory directory;
  py::object reader;  // torch._C.PyTorchFileReader
  py::bytes pickle;   // data.pkl

  // The size of the record `name` inside the folder, as the reader finds it.
  std::optional<uint64_t> record_size(const std::string& name) const {
    const zip_directory::Entry* entry = directory.find(directory.folder + name);
    if (!entry) return std::nullopt;
    return entry->size;
  }
  py::object buffer() const { return py::module_::import("io").attr("BytesIO")(file); }
};

inline Archive open_archive(py::bytes file) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(file.ptr(), &data, &size) < 0) common::rethrow();
  if (size < 4 || std::memcmp(data, "PK\x03\x04", 4) != 0)
    refuse_checkpoint("not a checkpoint in PyTorch's zip format");
  Archive out;
  out.file = std::move(file);
  try {
    out.directory = zip_directory::read_directory(reinterpret_cast<const uint8_t*>(data),
                                                  static_cast<uint64_t>(size));
  } catch (const zip_directory::ZipError& e) {
    refuse_checkpoint(e.what());
  }
  const zip_directory::Entry* pickle = out.directory.find(out.directory.folder + "data.pkl");
  if (!pickle) refuse_checkpoint("the archive holds no data.pkl");
  out.pickle = py::bytes(data + pickle->offset, static_cast<size_t>(pickle->size));
  out.reader = py::module_::import("torch").attr("_C").attr("PyTorchFileReader")(out.buffer());
  return out;
}

inline void check_bounds(const Archive& archive) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(archive.pickle.ptr(), &data, &size) < 0) common::rethrow();
  pickle_bounds::PickleBounds bounds(
      reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size),
      [&](const std::string& key) { return archive.record_size("data/" + key); });
  try {
    bounds.check();
  } catch (const pickle_bounds::PickleBoundsError& e) {
    refuse_checkpoint(e.what());
  }
}

// The pickle of a zip checkpoint interpreted by the restricted reader.
// Storages are read from data/<key>, each refused when its record holds fewer
// bytes than it claims, and placed by `map_location` as torch.load places them.
class ZipCheckpoint {
 public:
  ZipCheckpoint(const Archive& archive, py::handle map_location)
      : torch_(py::module_::import("torch")),
        serialization_(torch_.attr("serialization")),
        restore_(serialization_.attr("_get_restore_location")(map_location)),
        archive_(archive) {}

  py::object load(py::bytes pickle) {
    py::dict allowed =
        py::module_::import("torch._weights_only_unpickler").attr("_get_allowed_globals")();
    unpickle::RestrictedUnpickler unpickler(std::move(pickle), allowed,
                                            torch_.attr("nn").attr("Parameter"),
                                            [this](py::handle pid) { return storage(pid); });
    py::object out = unpickler.load();
    torch_.attr("_utils").attr("_validate_loaded_sparse_tensors")();
    return out;
  }

 private:
  // pid: ("storage", storage type, key, location, element count)
  py::object storage(py::handle pid) {
    py::tuple id = py::reinterpret_borrow<py::tuple>(pid);
    if (id.size() != 5) common::raise(PyExc_RuntimeError, "malformed storage id");
    py::object type = id[1], key = id[2], numel = id[4];
    py::object location = serialization_.attr("_maybe_decode_ascii")(id[3]);
    if (!PyUnicode_CheckExact(key.ptr()) || !PyLong_CheckExact(numel.ptr()))
      common::raise(PyExc_RuntimeError, "malformed storage id");
    if (loaded_.contains(key)) return loaded_[key];
    py::object untyped = torch_.attr("UntypedStorage");
    py::object dtype = type.is(untyped) ? torch_.attr("uint8") : type.attr("dtype");
    py::object nbytes = numel * torch_.attr("_utils").attr("_element_size")(dtype);
    const std::string name = "data/" + key.cast<std::string>();
    const std::optional<uint64_t> record = archive_.record_size(name);
    if (!record)
      refuse_checkpoint(common::text("storage ", key, " has no record").cast<std::string>());
    if (PyObject_RichCompareBool(nbytes.ptr(), py::int_(*record).ptr(), Py_GT) != 0)
      refuse_checkpoint(common::text("storage ", key, " claims ", nbytes,
                                     " bytes, but its record holds ", py::int_(*record))
                            .cast<std::string>());
    // the claim fits its record, so the reader's storage over the record is
    // read whole, straight into the storage (no copy through bytes)
    py::object raw = archive_.reader.attr("get_storage_from_record")(py::str(name), nbytes, untyped)
                         .attr("storage")()
                         .attr("untyped")();
    py::object typed = torch_.attr("storage").attr("TypedStorage")(
        py::arg("wrap_storage") = restore_(raw, location), py::arg("dtype") = dtype);
    loaded_[key] = typed;
    return typed;
  }

  py::module_ torch_;
  py::object serialization_;
  py::object restore_;
  const Archive& archive_;
  py::dict loaded_;
};

// What a failed load may leave in torch's module state, put back as it was.
class SparseStateGuard {
 public:
  SparseStateGuard()
      : pending_(py::module_::import("torch._utils").attr("_sparse_tensors_to_validate")),
        before_(common::steal(PySequence_List(pending_.ptr()))) {}  // a copy
  void restore() {
    try {
      pending_[py::slice(py::none(), py::none(), py::none())] = before_;
    } catch (py::error_already_set&) {
      // the load's own error is the one to report
    }
  }

 private:
  py::object pending_;
  py::object before_;
};

}  // namespace detail

// The bytes of the regular file at `path`, read once through one descriptor:
// they are what is measured and what every reader is given, even if the file
// changes after. What is not a regular file is not a checkpoint.
inline py::bytes read_file(py::handle path) {
  try {
    return regular_file::read(path).data;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IsADirectoryError) && !e.matches(regular_file::special_file_error()))
      throw;
  }
  detail::refuse_checkpoint("not a checkpoint: not a regular file");
}

// A checkpoint's bytes read without running any code they may hold, every
// tensor placed by `map_location`; refused bytes raise and leave torch's
// module state as it found it.
inline py::object load_bytes(py::bytes file, py::handle map_location) {
  detail::SparseStateGuard guard;
  try {
    detail::Archive archive = detail::open_archive(std::move(file));
    detail::check_bounds(archive);
    if (!compat::weights_only_reads_floats())
      return detail::ZipCheckpoint(archive, map_location).load(archive.pickle);
    archive.reader = py::none();
    return py::module_::import("torch").attr("load")(
        archive.buffer(), py::arg("map_location") = map_location, py::arg("weights_only") = true);
  } catch (...) {
    guard.restore();
    throw;
  }
}

inline py::object load_checkpoint(py::handle path, py::handle map_location) {
  return load_bytes(read_file(path), map_location);
}

}  // namespace checkpoint
}  // namespace common

namespace checkpoint = common::checkpoint;
