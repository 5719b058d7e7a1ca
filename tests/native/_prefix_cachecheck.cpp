// Test-only extension: what the models' score() counted in the running
// search's store, so tests see which calls reused earlier steps.
#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include "domain/prefix_cache.h"
#include "domain/search_store.h"

namespace py = pybind11;

namespace {

// Looks key up in the store dict without taking a new reference; a key never set counts as 0.
long counted(const py::object& store, const char* key) {
  PyObject* n = PyDict_GetItemString(store.ptr(), key);
  return n ? PyLong_AsLong(n) : 0;
}

}  // namespace

PYBIND11_MODULE(_prefix_cachecheck, m) {
  m.def(
      "counts",
      []() -> py::object {
        // current() gives an empty object outside a search, which the check turns into None.
        py::object store = search_store::current();
        if (!store) return py::none();
        return py::make_tuple(counted(store, prefix_cache::kStarted),
                              counted(store, prefix_cache::kReused));
      },
      "(calls that started the cache, calls that reused it) in this thread's search, or None "
      "outside one.");
  m.def(
      "replayable",
      [](py::handle model, py::handle x, py::handle memory, py::handle pad) {
        // The known classes come from the models module's _replayable. The encoder output is
        // passed only when one was given, which also sets cross.
        py::object known = py::module_::import("corvantis.model.transformers").attr("_replayable");
        const bool cross = !memory.is_none();
        const prefix_cache::Model m{model, cross, known, {}, {}};
        prefix_cache::Inputs in;
        known_modules::Record now;
        prefix_cache::Path path;
        // in, now and path are scratch outputs the check fills; they are discarded, and only its
        // answer is returned.
        return prefix_cache::replayable(m, x, cross ? memory : py::handle(), pad, in, now, path);
      },
      py::arg("model"), py::arg("x"), py::arg("encoder_output") = py::none(),
      py::arg("pad_mask_src") = py::none(),
      "Whether score() would take the cached path for these arguments inside a search: the "
      "whole check a step makes.");
  m.def(
      "snapshot",
      []() {
        py::module_ models = py::module_::import("corvantis.model.transformers");
        py::module_ layers = py::module_::import("corvantis.model.wendlash");
        // Both modules are imported first, so their classes can be gathered as the models' module
        // gathers them.
        return known_modules::snapshot(known_modules::own_classes(layers, models));
      },
      "What the replay knows, taken now as the models' module takes it when it loads: None where "
      "something it holds is not torch's own.");
}
