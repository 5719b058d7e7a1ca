// The store a search owns for what its scoring calls may keep between steps.
//
// A search (the sequence generator's generate_* methods) puts a fresh dict in
// the calling thread's state dict for as long as it runs, and puts back what
// was there before when it returns or raises, so a nested search has its own
// and the outer one finds its own again. A model's score() looks for it on
// its own thread only: no other thread can reach it, and what a step keeps
// dies with the search. The two sides are different extensions, so the key is
// all they share.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/pyutil.h"

namespace common::search_store {

namespace py = pybind11;

inline constexpr const char* kKey = "corvantis.prefix_cache";

// The running search's store on this thread, or a null object outside one.
inline py::object current() {
  PyObject* state = PyThreadState_GetDict();
  if (!state) return py::object();
  PyObject* store = PyDict_GetItemString(state, kKey);  // borrowed; no error raised
  if (!store || !PyDict_CheckExact(store)) return py::object();
  return py::reinterpret_borrow<py::object>(store);
}

// A fresh store on this thread for the scope's lifetime.
class Scope {
 public:
  Scope() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return;
    state_ = py::reinterpret_borrow<py::object>(state);
    if (PyObject* before = PyDict_GetItemString(state, kKey))
      previous_ = py::reinterpret_borrow<py::object>(before);
    py::dict fresh;
    if (PyDict_SetItemString(state, kKey, fresh.ptr()) != 0) rethrow();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Runs while an exception propagates too: the pending Python error is set
  // aside while the dict is written, and a failure to write is dropped.
  ~Scope() {
    if (!state_) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const int rc = previous_ ? PyDict_SetItemString(state_.ptr(), kKey, previous_.ptr())
                             : PyDict_DelItemString(state_.ptr(), kKey);
    if (rc != 0) PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }

 private:
  py::object state_, previous_;
};

}  // namespace common::search_store

namespace search_store = common::search_store;
