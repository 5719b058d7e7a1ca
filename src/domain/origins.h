// Where an object held by a namespace of torch's comes from, and whether the
// decoder's replay may take it for the one torch itself defines there.
//
// The replay reproduces what torch's own code computes, so every name the
// full pass may reach must hold torch's own object (or the standard library's,
// where torch takes one from it). Deny by default: an object is admitted only
// as one of the kinds below, each with its own check.
//
//   Python function   its code written in torch's folder or the standard
//                     library, its globals a module's namespace, and whatever
//                     its closure holds admitted in turn
//   staticmethod, classmethod, property   around such functions (or None)
//   builtin function  its C code in torch's library, bound to nothing, a
//                     module or a capsule (pybind11's function record)
//   class             a static type in torch's library or the interpreter;
//                     a heap type of torch's or the standard library's,
//                     found at its qualified name in its module (or the type
//                     of that module object)
//   module            exactly a module, or of torch's own module class, the
//                     one the import system holds under its name
//   C descriptor      of an admitted class
//   data              None, bool, int, float, complex, str, bytes, Ellipsis
//   container         tuple, list, set, frozenset, dict, OrderedDict of
//                     admitted objects; a module's builtins namespace
//   functools cache   around an admitted function of no parameters
//   weak reference    of an admitted class, to an admitted object (or none)
//   annotation        an object of typing's own classes
//   instance          of an admitted class, neither callable, a descriptor
//                     nor forwarding attribute reads, not a SimpleNamespace
//                     nor a copy of a module's namespace, its own
//                     attributes admitted in turn (objects among them by
//                     their class alone)
//
// Anything else, notably any other callable (functools.partial, a bound
// method, an object with __call__, a proxy), a descriptor that is none of the
// above (functools.partialmethod, cached_property), a weak proxy or a module
// stand-in, is not.
// The project's own classes hold only their native methods and data.
#pragma once

#include <dlfcn.h>
#include <torch/csrc/Dtype.h>
#include <torch/extension.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "binding/pyutil.h"

namespace common::origins {

namespace py = pybind11;

// The load base of the shared object (or executable) holding `address`, and
// its file with links resolved.
inline const void* image_of(const void* address) {
  Dl_info info;
  return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

inline std::string real_path(const char* path) {
  char buf[PATH_MAX];
  return path && realpath(path, buf) ? std::string(buf) : std::string();
}

inline std::string file_of(const void* address) {
  Dl_info info;
  return dladdr(address, &info) ? real_path(info.dli_fname) : std::string();
}

inline bool starts_with(const std::string& s, const std::string& prefix) {
  return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

inline std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = s && PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  if (!p) PyErr_Clear();
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// What the checks compare against, fixed when the snapshot is taken.
struct Origins {
  std::string torch_folder, stdlib_folder;  // as imports name files, with a trailing '/'
  std::string stdlib_real;                  // the standard library's folder, links resolved
  const void* torch_image = nullptr;        // torch's Python bindings (where torch.dtype lives)
  const void* interpreter_image = nullptr;  // where int lives
  py::object modules;                       // sys.modules
  py::object builtins;                      // the builtins module's namespace
  py::object builtin_names;                 // sys.builtin_module_names
  py::object is_frozen;                     // _imp.is_frozen
  py::object lru_cache;                     // functools' cache wrapper type
  py::object namespace_type;                // types.SimpleNamespace
  py::object local_type;                    // threading.local
};

// False where torch's folder or the standard library's cannot be told.
inline bool origins(Origins& o) {
  py::object torch_file = py::module_::import("torch").attr("__dict__").attr("get")("__file__");
  py::object stdlib = py::module_::import("sysconfig").attr("get_path")("stdlib");
  if (!PyUnicode_Check(torch_file.ptr()) || !PyUnicode_Check(stdlib.ptr())) return false;
  o.torch_folder =
      py::module_::import("os.path").attr("dirname")(torch_file).cast<std::string>() + "/";
  o.stdlib_folder = stdlib.cast<std::string>() + "/";
  o.stdlib_real = real_path(stdlib.cast<std::string>().c_str()) + "/";
  o.torch_image = image_of(&THPDtypeType);
  o.interpreter_image = image_of(&PyLong_Type);
  py::module_ sys = py::module_::import("sys");
  o.modules = sys.attr("modules");
  o.builtins = py::module_::import("builtins").attr("__dict__");
  o.builtin_names = sys.attr("builtin_module_names");
  o.is_frozen = py::module_::import("_imp").attr("is_frozen");
  o.lru_cache = py::module_::import("functools").attr("_lru_cache_wrapper");
  o.namespace_type = py::module_::import("types").attr("SimpleNamespace");
  o.local_type = py::module_::import("_thread").attr("_local");
  return o.torch_image && o.interpreter_image;
}

enum class Home { Torch, Stdlib, Elsewhere };

class Admission {
 public:
  explicit Admission(const Origins& o) : o_(o) {}

  // Whether `v`, held by a namespace of torch's, is admitted as torch's own.
  bool admitted(PyObject* v) {
    if (depth_ > kDepth) return false;
    ++depth_;
    const bool ok = kind(v);
    --depth_;
    return ok;
  }

  // Whether one of the project's own classes holds only native methods made
  // by an extension of its package, and data: nothing else callable.
  bool own_class(PyObject* cls) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    const std::string folder = package_folder(PyDict_GetItemString(dict, "__module__"));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
      if (!(native_method(value, folder) || (!PyCallable_Check(value) && data(value))))
        return false;
    return !folder.empty();
  }

  // Where a module comes from: torch's by name and folder, the standard
  // library's as a built-in, frozen or in its folder.
  Home home_of(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    if (!dict) return Home::Elsewhere;
    PyObject* name = PyDict_GetItemString(dict, "__name__");
    const std::string n = utf8(name), file = utf8(PyDict_GetItemString(dict, "__file__"));
    if (n == "torch" || starts_with(n, "torch."))
      return file.empty() || starts_with(file, o_.torch_folder) ? Home::Torch : Home::Elsewhere;
    if (n.empty()) return Home::Elsewhere;
    if (starts_with(file, o_.stdlib_folder) ||
        PySequence_Contains(o_.builtin_names.ptr(), name) == 1)
      return Home::Stdlib;
    PyObject* frozen = PyObject_CallOneArg(o_.is_frozen.ptr(), name);
    const bool yes = frozen == Py_True;
    Py_XDECREF(frozen);
    PyErr_Clear();
    return yes ? Home::Stdlib : Home::Elsewhere;
  }

  // Whether sys.modules holds `module` under its name.
  bool imported(PyObject* module) const {
    PyObject* name = PyDict_GetItemString(PyModule_GetDict(module), "__name__");
    return name && PyDict_GetItem(o_.modules.ptr(), name) == module;
  }

  // The module the import system holds under `name` (sys.modules, or the
  // attribute of its parent package that it is), borrowed; null if none.
  PyObject* resolve(PyObject* name) {
    if (!name || !PyUnicode_Check(name)) return nullptr;
    if (PyObject* m = PyDict_GetItem(o_.modules.ptr(), name)) return m;
    const std::string n = utf8(name);
    const size_t dot = n.rfind('.');
    if (dot == std::string::npos) return nullptr;
    py::str parent_name(n.substr(0, dot));
    PyObject* parent = resolve(parent_name.ptr());
    if (!parent || !PyModule_Check(parent)) return nullptr;
    PyObject* m = PyDict_GetItemString(PyModule_GetDict(parent), n.substr(dot + 1).c_str());
    return m && PyModule_Check(m) ? m : nullptr;
  }

 private:
  static constexpr int kDepth = 32;  // nesting beyond this is refused

  bool torch_code(const void* address) const { return image_of(address) == o_.torch_image; }
  bool interpreter_code(const void* address) const {
    return image_of(address) == o_.interpreter_image ||
           starts_with(file_of(address), o_.stdlib_real);
  }

  bool kind(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (PyFunction_Check(v)) return function(v);
    if (t == &PyStaticMethod_Type || t == &PyClassMethod_Type) return method_wrapper(v);
    if (t == &PyProperty_Type) return property(v);
    if (t == &PyCFunction_Type || t == &PyCMethod_Type) return builtin(v);
    if (PyType_Check(v)) return cls(reinterpret_cast<PyTypeObject*>(v));
    if (PyModule_Check(v)) return module(v);
    if (t == &PyMethodDescr_Type || t == &PyGetSetDescr_Type || t == &PyMemberDescr_Type ||
        t == &PyWrapperDescr_Type || t == &PyClassMethodDescr_Type)
      return cls(PyDescr_TYPE(v));
    if (scalar(v)) return true;
    if (PyWeakref_CheckRef(v)) return cls(t) && weak_referent(v);
    if (container(v)) return items(v, seen(), [this](PyObject* x) { return admitted(x); });
    return instance(v);
  }

  static bool scalar(PyObject* v) {
    return v == Py_None || v == Py_Ellipsis || PyBool_Check(v) || PyLong_CheckExact(v) ||
           PyFloat_CheckExact(v) || PyComplex_CheckExact(v) || PyUnicode_CheckExact(v) ||
           PyBytes_CheckExact(v);
  }

  static bool container(PyObject* v) {
    return PyTuple_CheckExact(v) || PyList_CheckExact(v) || PyDict_CheckExact(v) ||
           PyODict_CheckExact(v) || PyAnySet_CheckExact(v);
  }

  // Every element (a mapping's keys and values) passes `each`; each container
  // once, so one that holds itself ends.
  template <class Each>
  bool items(PyObject* v, std::unordered_set<PyObject*>& seen, Each each) {
    if (!seen.insert(v).second || v == o_.builtins.ptr()) return true;
    if (PyDict_Check(v)) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(v, &pos, &key, &value))
        if (!each(key) || !each(value)) return false;
      return true;
    }
    py::object all = py::reinterpret_steal<py::object>(PySequence_Tuple(v));
    if (!all) {
      PyErr_Clear();
      return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(all.ptr()); ++i)
      if (!each(PyTuple_GET_ITEM(all.ptr(), i))) return false;
    return true;
  }

  // Data only: scalars and containers of them.
  bool data(PyObject* v) {
    if (depth_ > kDepth) return false;
    ++depth_;
    const bool ok = scalar(v) ||
                    (container(v) && items(v, data_seen_, [this](PyObject* x) { return data(x); }));
    --depth_;
    return ok;
  }

  bool function(PyObject* f) {
    if (!seen().insert(f).second) return true;  // a closure may hold its own function
    const std::string file =
        utf8(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f))->co_filename);
    if (!starts_with(file, o_.torch_folder) && !starts_with(file, o_.stdlib_folder)) return false;
    PyObject* globals = PyFunction_GET_GLOBALS(f);
    PyObject* home = resolve(PyDict_GetItemString(globals, "__name__"));
    if (!home || !PyModule_Check(home) || PyModule_GetDict(home) != globals) return false;
    PyObject* closure = PyFunction_GET_CLOSURE(f);
    for (Py_ssize_t i = 0; closure && i < PyTuple_GET_SIZE(closure); ++i) {
      PyObject* held = PyCell_GET(PyTuple_GET_ITEM(closure, i));
      if (held && !admitted(held)) return false;
    }
    return true;
  }

  bool function_or_none(PyObject* f) {
    return f == Py_None || (PyFunction_Check(f) && function(f));
  }

  bool method_wrapper(PyObject* v) {
    py::object f = py::reinterpret_steal<py::object>(PyObject_GetAttrString(v, "__func__"));
    if (!f) PyErr_Clear();
    return f && PyFunction_Check(f.ptr()) && function(f.ptr());
  }

  bool property(PyObject* v) {
    for (const char* field : {"fget", "fset", "fdel"}) {
      py::object f = py::reinterpret_steal<py::object>(PyObject_GetAttrString(v, field));
      if (!f) PyErr_Clear();
      if (!f || !function_or_none(f.ptr())) return false;
    }
    return true;
  }

  bool builtin(PyObject* f) {
    PyObject* self = PyCFunction_GET_SELF(f);
    if (self && !PyModule_Check(self) && !PyCapsule_CheckExact(self)) return false;
    const auto* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    return def && torch_code(reinterpret_cast<const void*>(def->ml_meth));
  }

  // The namespace of a module or a heap type, read without running code.
  static PyObject* namespace_of(PyObject* o) {
    if (PyModule_Check(o)) return PyModule_GetDict(o);
    auto* t = reinterpret_cast<PyTypeObject*>(o);
    return PyType_Check(o) && (t->tp_flags & Py_TPFLAGS_HEAPTYPE) ? t->tp_dict : nullptr;
  }

  // A heap type found in the namespace of `home` at its qualified name.
  static bool at_qualname(PyObject* home, PyTypeObject* type) {
    const std::string path = utf8(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname);
    PyObject* o = home;
    for (size_t start = 0; o && start <= path.size();) {
      const size_t end = std::min(path.find('.', start), path.size());
      PyObject* dict = namespace_of(o);
      o = dict ? PyDict_GetItemString(dict, path.substr(start, end - start).c_str()) : nullptr;
      start = end + 1;
    }
    return o == reinterpret_cast<PyObject*>(type);
  }

  bool cls(PyTypeObject* type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return torch_code(type) || interpreter_code(type);
    return class_home(type) != Home::Elsewhere;
  }

  // Where a heap type comes from: its module's, where that module holds it.
  Home class_home(PyTypeObject* type) {
    PyObject* home = resolve(PyDict_GetItemString(type->tp_dict, "__module__"));
    if (!home || !PyModule_Check(home)) return Home::Elsewhere;
    if (Py_TYPE(home) != type && !at_qualname(home, type)) return Home::Elsewhere;
    return home_of(home);
  }

  bool module(PyObject* m) {
    PyTypeObject* t = Py_TYPE(m);
    if (t != &PyModule_Type &&
        !((t->tp_flags & Py_TPFLAGS_HEAPTYPE) && class_home(t) == Home::Torch))
      return false;
    PyObject* name = PyDict_GetItemString(PyModule_GetDict(m), "__name__");
    return resolve(name) == m;
  }

  // An object of another class: functools' cache around a function of no
  // parameters (a value torch computes once); typing's annotation objects;
  // anything else of torch's or the standard library's classes that is
  // neither callable nor a descriptor (which a class turns into something
  // else when read, as a partialmethod does), that reads its attributes the
  // ordinary way (a weak proxy forwards them), but a module's stand-in (a
  // SimpleNamespace, a copy of a module's namespace), whose own attributes
  // are admitted in turn. Objects
  // among those attributes are taken by their class alone: a logger held by
  // a module reaches every logger of the process, and whatever handlers
  // their users gave them.
  bool instance(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == reinterpret_cast<PyTypeObject*>(o_.lru_cache.ptr())) return cached_constant(v);
    if (!cls(t)) return false;
    if (module_name(t) == "typing") return true;
    if (PyCallable_Check(v) || t->tp_descr_get || t->tp_descr_set || !ordinary_reads(t) ||
        t == reinterpret_cast<PyTypeObject*>(o_.namespace_type.ptr()))
      return false;
    return in_attributes_ || attributes(v);
  }

  // Whether the objects of `t` read their attributes from their own dict and
  // their class: the generic way, or thread-local storage's, which reads the
  // calling thread's dict.
  bool ordinary_reads(PyTypeObject* t) const {
    return t->tp_getattro == PyObject_GenericGetAttr ||
           t->tp_getattro == reinterpret_cast<PyTypeObject*>(o_.local_type.ptr())->tp_getattro;
  }

  // The values of an object's own attribute dict, where it has one, admitted;
  // one that holds a module's spec is a copy of a module's namespace.
  bool attributes(PyObject* v) {
    if (!seen_.insert(v).second) return true;
    py::object dict = own_dict(v);
    if (!dict) return true;
    if (!PyDict_Check(dict.ptr()) || PyDict_GetItemString(dict.ptr(), "__spec__")) return false;
    in_attributes_ = true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool ok = true;
    while (ok && PyDict_Next(dict.ptr(), &pos, &key, &value)) ok = admitted(value);
    in_attributes_ = false;
    return ok;
  }

  // What a weak reference gives when called: its object, or None once gone.
  bool weak_referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) {
      PyErr_Clear();
      return false;
    }
    py::object held = py::reinterpret_steal<py::object>(target);
    return !target || admitted(target);
#else
    return admitted(PyWeakref_GetObject(ref));
#endif
  }

  // An object's own attribute dict, read without running code; empty if it
  // has none.
  static py::object own_dict(PyObject* v) {
    PyObject* dict = PyObject_GenericGetDict(v, nullptr);
    if (!dict) PyErr_Clear();
    return py::reinterpret_steal<py::object>(dict);
  }

  bool cached_constant(PyObject* v) {
    py::object dict = own_dict(v);
    PyObject* f = dict ? PyDict_GetItemString(dict.ptr(), "__wrapped__") : nullptr;
    if (!f || !PyFunction_Check(f)) return false;
    const auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
    return code->co_argcount == 0 && code->co_kwonlyargcount == 0 &&
           !(code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) && function(f);
  }

  static std::string module_name(PyTypeObject* t) {
    py::object name = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!name) PyErr_Clear();
    return utf8(name.ptr());
  }

  // The folder of the top-level package of the module named `module`, links
  // resolved, with a trailing '/'; empty if it has none.
  std::string package_folder(PyObject* module) {
    const std::string name = utf8(module);
    py::str top(name.substr(0, name.find('.')));
    PyObject* package = resolve(top.ptr());
    PyObject* path = package && PyModule_Check(package)
                         ? PyDict_GetItemString(PyModule_GetDict(package), "__path__")
                         : nullptr;
    if (!path || !PyList_CheckExact(path) || PyList_GET_SIZE(path) != 1) return std::string();
    const std::string folder = real_path(utf8(PyList_GET_ITEM(path, 0)).c_str());
    return folder.empty() ? folder : folder + "/";
  }

  // A NativeFunction whose code lies in an extension in `folder`.
  static bool native_method(PyObject* v, const std::string& folder) {
    PyTypeObject* t = Py_TYPE(v);
    return std::string(t->tp_name) == "native_function" && (t->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
           t->tp_call && starts_with(file_of(reinterpret_cast<const void*>(t->tp_call)), folder);
  }

  const Origins& o_;
  // checked already, or being checked: in full, as an object's attribute, as data
  std::unordered_set<PyObject*> seen_, attribute_seen_, data_seen_;
  bool in_attributes_ = false;  // checking an object's own attributes
  std::unordered_set<PyObject*>& seen() { return in_attributes_ ? attribute_seen_ : seen_; }
  int depth_ = 0;
};

}  // namespace common::origins

namespace origins = common::origins;
