// Checks of configuration values at the point they are read: a value of the
// wrong kind raises TypeError, one outside its domain ValueError, each naming
// the key, the value and what is expected ("loss.ctc_weight must be a finite
// number, got nan").
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <string>

#include "binding/pyutil.h"

namespace common {
namespace settings {
namespace py = pybind11;

[[noreturn]] inline void refuse(PyObject* kind, const std::string& key, const std::string& expected,
                                py::handle value, const std::string& note = "") {
  std::string got = py::str(py::repr(value));
  if (kind == PyExc_TypeError) got = std::string(type_name(value)) + " " + got;
  std::string msg = key + " must be " + expected + ", got " + got + note;
  // YAML 1.1 reads 1e-3 (no dot) as a string
  if (PyUnicode_Check(value.ptr()) && kind == PyExc_TypeError) {
    const std::string text = py::str(value);
    PyObject* f = PyFloat_FromString(value.ptr());
    if (!f) PyErr_Clear();
    Py_XDECREF(f);
    if (f && text.find_first_of("eE") != std::string::npos)
      msg += " (YAML reads an exponent without a dot and a sign as text: write 1.0e-3, not 1e-3)";
  }
  raise(kind, msg);
}

// NumPy's bool scalar: a number to the interpreter (np.True_ + 1 is 2), a flag
// to whoever wrote it.
inline bool is_numpy_bool(py::handle v) {
  const char* name = Py_TYPE(v.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// NumPy scalars and tensors, which torch takes wherever it takes a float.
inline bool from_array_library(py::handle v) {
  const std::string module = py::str(py::type::handle_of(v).attr("__module__"));
  return module == "numpy" || module.rfind("torch", 0) == 0;
}

// An int, a float, a NumPy number or a 0-d tensor; strings, None, booleans
// (NumPy's too) and other real types (Fraction, Decimal), which torch would
// refuse only in the forward pass, are refused.
inline bool is_number(py::handle v) {
  PyObject* p = v.ptr();
  if (PyBool_Check(p) || is_numpy_bool(v)) return false;
  if (PyLong_Check(p) || PyFloat_Check(p)) return true;
  const PyNumberMethods* nb = Py_TYPE(p)->tp_as_number;
  return nb && (nb->nb_float || nb->nb_index) && from_array_library(v);
}

// An integer (int, NumPy integers; not bool, not float).
inline bool is_integer(py::handle v) {
  return !PyBool_Check(v.ptr()) && !is_numpy_bool(v) && PyIndex_Check(v.ptr());
}

// An integer too large for the 64 bits torch and the readers count in.
inline bool beyond_64_bits(py::handle v) {
  py::object i = steal(PyNumber_Index(v.ptr()));
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  return overflow != 0;
}

constexpr const char* kPast64Bits = " (an integer past 64 bits)";

inline double number(py::handle v, const std::string& key, const std::string& expected) {
  if (!is_number(v)) refuse(PyExc_TypeError, key, expected, v);
  // torch cannot take such an int where it takes a float ("Overflow when unpacking long")
  if (PyLong_Check(v.ptr()) && beyond_64_bits(v))
    refuse(PyExc_ValueError, key, expected, v, kPast64Bits);
  const double out = PyFloat_AsDouble(v.ptr());
  if (out == -1.0 && PyErr_Occurred()) rethrow();
  return out;
}

inline double finite(py::handle v, const std::string& key,
                     const std::string& expected = "a finite number") {
  const double x = number(v, key, expected);
  if (!std::isfinite(x)) refuse(PyExc_ValueError, key, expected, v);
  return x;
}

// Learning rates, weight decay, epsilons: a finite number of at least 0.
inline double rate(py::handle v, const std::string& key) {
  const char* expected = "a finite number >= 0";
  const double x = number(v, key, expected);
  if (!(x >= 0.0) || !std::isfinite(x)) refuse(PyExc_ValueError, key, expected, v);
  return x;
}

// Label smoothing: a number in [0, 1].
inline void probability(py::handle v, const std::string& key) {
  const char* expected = "a number in [0, 1]";
  const double x = number(v, key, expected);
  if (!(x >= 0.0 && x <= 1.0)) refuse(PyExc_ValueError, key, expected, v);
}

// A fraction of a data set: a number in (0, 1].
inline void fraction(py::handle v, const std::string& key) {
  const char* expected = "a fraction in (0, 1]";
  const double x = number(v, key, expected);
  if (!(x > 0.0 && x <= 1.0)) refuse(PyExc_ValueError, key, expected, v);
}

inline void positive(py::handle v, const std::string& key) {
  const char* expected = "a finite number above 0";
  const double x = number(v, key, expected);
  if (!(x > 0.0) || !std::isfinite(x)) refuse(PyExc_ValueError, key, expected, v);
}

inline int64_t integer(py::handle v, const std::string& key, const std::string& expected) {
  if (!is_integer(v)) refuse(PyExc_TypeError, key, expected, v);
  if (beyond_64_bits(v)) refuse(PyExc_ValueError, key, expected, v, kPast64Bits);
  return index_of(v);
}

// A switch: a bool, NumPy's bool or an integer (0 off). Text is refused, as
// any non-empty string ("false", "no", "0") would switch it on.
inline bool is_flag(py::handle v) {
  return PyBool_Check(v.ptr()) || is_numpy_bool(v) || is_integer(v);
}

inline bool flag(py::handle v, const std::string& key) {
  if (!is_flag(v)) refuse(PyExc_TypeError, key, "true or false (a bool)", v);
  return truthy(v);
}

// An integer of at least `low`.
inline int64_t at_least(py::handle v, const std::string& key, int64_t low,
                        const std::string& expected) {
  const int64_t n = integer(v, key, expected);
  if (n < low) refuse(PyExc_ValueError, key, expected, v);
  return n;
}

// The batches per optimizer step. 0 passes here: it fails at the window test
// with ZeroDivisionError, as a modulo by zero does.
inline void accumulation_steps(py::handle v) {
  at_least(v, "training.gradient_accumulation_steps", 0, "a positive integer");
}

[[noreturn]] inline void zero_accumulation() {
  raise(PyExc_ZeroDivisionError,
        "integer modulo by zero: training.gradient_accumulation_steps is 0; it must be a "
        "positive integer");
}

}  // namespace settings
}  // namespace common

namespace settings = common::settings;
