// What the decoder's replay knows: the modules, classes and namespaces a full
// pass of the models' score() consults, as they were when the models' module
// loaded, and the check that a call meets nothing else.
//
// score() may replay the attention sub-layers itself (domain/prefix_cache.h)
// only where the full pass would consult nothing but objects of the exact
// kinds the replay reproduces, behaving as those kinds do. Every module on the
// path is exactly its known class; its instance attributes are only the ones
// nn.Module and that class set (so no forward set on an instance and no module
// put beside its registered children); every hook dict is empty, every module
// in eval mode; every setting a plain value of an exact type, compared exactly
// between steps; every weight a plain dense tensor. The classes along each
// module's MRO and the namespaces their methods call into (torch.nn.functional
// and the like whole; torch, the modules of torch's these hold and the
// globals of their functions at the names their code reads) hold the very
// objects they held when the snapshot was taken, and those were torch's own
// (domain/origins.h: anything else there as the models' module loaded means
// no replay at all). No autograd, autocast, torch-function or dispatch mode,
// functorch transform, tracing or global module hook is on. Anything else
// means the full pass.
#pragma once

#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/extension.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "binding/compat.h"
#include "binding/nnmodule.h"
#include "binding/pyutil.h"
#include "domain/origins.h"

namespace common::known_modules {

namespace py = pybind11;

// The module kinds on the scoring path. A container is a kind per what it
// holds.
enum class Kind {
  Embedding,
  Dropout,
  Sequential,
  Linear,
  OutProj,
  Gelu,
  LayerNorm,
  Attention,
  SelfSub,
  CrossSub,
  FeedForward,
  SelfLayer,
  CrossLayer,
  SelfLayers,
  CrossLayers,
  Speech,
  Text,
  Count
};

struct Child {
  const char* name;
  Kind kind;
  bool kept;  // its weights and settings are what later steps' reuse rests on
};

// A kind: its class (in `home`, or among the models' own classes when null),
// its settings (instance attributes compared between steps), attributes the
// scoring path never reads (any value), its parameters, and its children:
// named ones, children it may hold but the path never calls, or (a container)
// any number, each of one of `items`.
struct KindDef {
  const char* home;
  const char* name;
  std::vector<const char*> settings, unread, params;
  std::vector<Child> children;
  std::vector<const char*> unread_children;
  std::vector<Kind> items;
};

inline const std::vector<KindDef>& kind_defs() {
  static const std::vector<KindDef> all = [] {
    const char* linear[] = {"in_features", "out_features"};
    const char* norm = "torch.nn.modules.normalization";
    std::vector<KindDef> s(static_cast<size_t>(Kind::Count));
    auto at = [&s](Kind k) -> KindDef& { return s[static_cast<size_t>(k)]; };
    at(Kind::Embedding) = {"torch.nn.modules.sparse",
                           "Embedding",
                           {"num_embeddings", "embedding_dim", "padding_idx", "max_norm",
                            "norm_type", "scale_grad_by_freq", "sparse"},
                           {},
                           {"weight"},
                           {},
                           {},
                           {}};
    at(Kind::Dropout) = {
        "torch.nn.modules.dropout", "Dropout", {"p", "inplace"}, {}, {}, {}, {}, {}};
    at(Kind::Sequential) = {"torch.nn.modules.container",
                            "Sequential",
                            {},
                            {},
                            {},
                            {},
                            {},
                            {Kind::Linear, Kind::Gelu, Kind::Dropout}};
    at(Kind::Linear) = {"torch.nn.modules.linear",
                        "Linear",
                        {linear[0], linear[1]},
                        {},
                        {"weight", "bias"},
                        {},
                        {},
                        {}};
    at(Kind::OutProj) = at(Kind::Linear);
    at(Kind::OutProj).name = "NonDynamicallyQuantizableLinear";
    at(Kind::Gelu) = {"torch.nn.modules.activation", "GELU", {"approximate"}, {}, {}, {}, {}, {}};
    at(Kind::LayerNorm) = {norm,
                           "LayerNorm",
                           {"normalized_shape", "eps", "elementwise_affine"},
                           {},
                           {"weight", "bias"},
                           {},
                           {},
                           {}};
    at(Kind::Attention) = {
        "torch.nn.modules.activation",
        "MultiheadAttention",
        {"embed_dim", "kdim", "vdim", "_qkv_same_embed_dim", "num_heads", "dropout", "batch_first",
         "head_dim", "bias_k", "bias_v", "add_zero_attn"},
        {},
        {"in_proj_weight", "q_proj_weight", "k_proj_weight", "v_proj_weight", "in_proj_bias"},
        {{"out_proj", Kind::OutProj, true}},
        {},
        {}};
    const std::vector<Child> sub = {{"mha", Kind::Attention, true},
                                    {"norm", Kind::LayerNorm, true},
                                    {"dropout", Kind::Dropout, true}};
    at(Kind::SelfSub) = {nullptr, "SelfAttentionLayer", {}, {}, {}, sub, {}, {}};
    at(Kind::CrossSub) = {nullptr, "CrossAttentionLayer", {}, {}, {}, sub, {}, {}};
    at(Kind::FeedForward) = {nullptr,
                             "FeedForwardLayer",
                             {},
                             {},
                             {},
                             {{"ffn", Kind::Sequential, true},
                              {"norm", Kind::LayerNorm, true},
                              {"dropout", Kind::Dropout, true}},
                             {},
                             {}};
    at(Kind::SelfLayer) = {
        nullptr, "SelfAttentionDecoderLayer",
        {},      {},
        {},      {{"self_attn", Kind::SelfSub, true}, {"ffn", Kind::FeedForward, true}},
        {},      {}};
    at(Kind::CrossLayer) = {nullptr,
                            "CrossAttentionDecoderLayer",
                            {},
                            {},
                            {},
                            {{"self_attn", Kind::SelfSub, true},
                             {"cross_attn", Kind::CrossSub, true},
                             {"ffn", Kind::FeedForward, true}},
                            {},
                            {}};
    at(Kind::SelfLayers) = {
        "torch.nn.modules.container", "ModuleList", {}, {}, {}, {}, {}, {Kind::SelfLayer}};
    at(Kind::CrossLayers) = at(Kind::SelfLayers);
    at(Kind::CrossLayers).items = {Kind::CrossLayer};
    // the final norm and projection see only the new position: not kept
    const std::vector<Child> decoder = {{"target_embedding", Kind::Embedding, true},
                                        {"dropout", Kind::Dropout, true},
                                        {"dec_layers", Kind::CrossLayers, true},
                                        {"decoder_norm", Kind::LayerNorm, false},
                                        {"final_linear", Kind::Linear, false}};
    at(Kind::Speech) = {
        nullptr,
        "EncoderDecoderTransformer",
        {},
        {"input_dim", "d_model", "num_classes", "max_len", "num_ashvenny", "num_wendlash"},
        {},
        decoder,
        {"source_embedding", "frontend_projection", "enc_layers", "encoder_norm", "ctc_head"},
        {}};
    at(Kind::Text) = {nullptr, "DecoderOnlyTransformer",
                      {},      {"d_model", "num_classes", "max_len", "num_wendlash"},
                      {},      decoder,
                      {},      {}};
    at(Kind::Text).children[2].kind = Kind::SelfLayers;
    return s;
  }();
  return all;
}

inline const KindDef& kind_def(Kind k) { return kind_defs()[static_cast<size_t>(k)]; }

// What an instance attribute is to a forward call.
enum Role : long {
  kTraining,    // the mode: eval
  kParameters,  // the members: _parameters, _buffers, _modules
  kBuffers,
  kModules,
  kHooks,    // a hook dict: empty
  kUnread,   // state-dict hooks and the like, and a kind's unread attributes
  kSetting,  // a plain value, compared between steps
};

// nn.Module's own attributes (both PyTorch lines set a subset).
inline const std::vector<std::pair<const char*, Role>>& module_attributes() {
  static const std::vector<std::pair<const char*, Role>> all = {
      {"training", kTraining},
      {"_parameters", kParameters},
      {"_buffers", kBuffers},
      {"_modules", kModules},
      {"_forward_hooks", kHooks},
      {"_forward_pre_hooks", kHooks},
      {"_backward_hooks", kHooks},
      {"_backward_pre_hooks", kHooks},
      {"_forward_hooks_with_kwargs", kHooks},
      {"_forward_hooks_always_called", kHooks},
      {"_forward_pre_hooks_with_kwargs", kHooks},
      {"_non_persistent_buffers_set", kUnread},
      {"_is_full_backward_hook", kUnread},
      {"_state_dict_hooks", kUnread},
      {"_state_dict_pre_hooks", kUnread},
      {"_load_state_dict_pre_hooks", kUnread},
      {"_load_state_dict_post_hooks", kUnread}};
  return all;
}

// A namespace as the snapshot found it. A closed one (a class, a module that
// is not a package) may not gain a name either. Each entry keeps the position
// the dict held it at, where a step looks for it first (entries stay put
// until the dict is resized).
struct Space {
  py::object dict;
  std::vector<std::pair<py::object, py::object>> items;
  std::vector<Py_ssize_t> at;
  bool closed = true;
};

// A kind as the walk reads it: its class, the role of each instance attribute
// it may have, its parameters and its named children (index into the kind's
// children, or -1 for one the path never calls).
struct KindInfo {
  py::object cls;
  py::dict roles, children;
  std::vector<py::str> params;
  size_t settings = 0;
};

// A Python function as the snapshot found it: what can be changed in place
// without rebinding its name (its code, its defaults, what its closure's
// cells hold).
struct Function {
  py::object function, code, defaults, kwdefaults;
  std::vector<std::pair<py::object, py::object>> cells;  // each cell, and what it held
};

struct Known {
  std::vector<Space> spaces;
  std::vector<Function> functions;                     // those the spaces' entries are or hold
  std::vector<std::pair<py::object, py::tuple>> mros;  // each class, and its MRO then
  std::vector<KindInfo> kinds;
  py::object tensor, parameter;  // torch.Tensor, torch.nn.Parameter
  py::object module_globals;     // torch.nn.modules.module's namespace (the global hooks)
  py::object ordered_dict;       // the type of nn.Module's member dicts on 1.13
};

inline constexpr const char* kCapsule = "corvantis.known_modules";

namespace detail {

// The Python functions behind a namespace entry: a function, or one held by
// a staticmethod, classmethod or property (only these are asked, as another
// object's attributes may run code).
inline std::vector<py::object> functions_of(py::handle v) {
  std::vector<const char*> fields;
  PyTypeObject* type = Py_TYPE(v.ptr());
  if (PyFunction_Check(v.ptr())) return {py::reinterpret_borrow<py::object>(v)};
  if (type == &PyStaticMethod_Type || type == &PyClassMethod_Type) fields = {"__func__"};
  if (type == &PyProperty_Type) fields = {"fget", "fset", "fdel"};
  std::vector<py::object> out;
  for (const char* field : fields) {
    py::object f = v.attr(field);
    if (PyFunction_Check(f.ptr())) out.push_back(f);
  }
  return out;
}

// What the interpreter writes into a class on its own, and no call reads:
// the slot names copy and pickle cache (copyreg._slotnames), the empty
// annotations the first read of __annotations__ leaves (inspect, pydoc).
inline constexpr const char* kCaches[] = {"__slotnames__", "__annotations__"};

inline bool cache_name(PyObject* key) {
  for (const char* name : kCaches)
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
  return false;
}

// The entries of `dict` that `keep` keeps.
template <class Keep>
inline Space entries_of(py::handle dict, bool closed, Keep keep) {
  Space s{py::reinterpret_borrow<py::object>(dict), {}, {}, closed};
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value))
    if (keep(key)) {
      s.items.emplace_back(py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(value));
      s.at.push_back(pos - 1);  // where the entry just read lies
    }
  return s;
}

inline Space space_of(py::handle dict, bool closed) {
  return entries_of(dict, closed, [closed](PyObject* key) { return !closed || !cache_name(key); });
}

// The names the code of the functions in `spaces` reads (globals and
// attributes alike), nested functions' included.
inline void read_names(py::handle code, py::set& out) {
  for (py::handle name : code.attr("co_names")) out.add(name);
  for (py::handle c : code.attr("co_consts"))
    if (PyCode_Check(c.ptr())) read_names(c, out);
}

inline py::set names_read(const std::vector<Space>& spaces) {
  py::set out;
  for (const Space& s : spaces)
    for (const auto& kv : s.items)
      for (const py::object& f : functions_of(kv.second)) read_names(f.attr("__code__"), out);
  return out;
}

// The entries of a namespace at `names`; it may gain others.
inline Space part_of(py::handle dict, const py::set& names) {
  return entries_of(dict, false, [&names](PyObject* key) {
    const int in = PySet_Contains(names.ptr(), key);
    if (in < 0) PyErr_Clear();
    return in == 1;
  });
}

// Every class of `cls`'s MRO that can change (a heap type not marked
// immutable), once.
inline void add_classes(Known& k, py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::tuple mro = py::reinterpret_borrow<py::tuple>(type->tp_mro);
  k.mros.emplace_back(py::reinterpret_borrow<py::object>(cls), mro);
  for (py::handle base : mro) {
    auto* t = reinterpret_cast<PyTypeObject*>(base.ptr());
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || (t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) continue;
    bool seen = false;
    for (const Space& s : k.spaces) seen = seen || s.dict.ptr() == t->tp_dict;
    if (!seen) k.spaces.push_back(space_of(t->tp_dict, true));
  }
}

inline bool has_space(const Known& k, PyObject* dict) {
  for (const Space& s : k.spaces)
    if (s.dict.ptr() == dict) return true;
  return false;
}

// The namespaces the code in the first `code` spaces reaches, at the names it
// reads: the globals of torch's functions there, torch and torch.jit, and
// every module of torch's in sys.modules that a space taken so far holds
// (torch._C, then torch._C._nn, ...; not the operator namespaces of
// torch.ops, which build their entries as they are read).
inline void add_reached(Known& k, size_t code, const py::set& names, origins::Admission& a) {
  auto reach = [&](PyObject* dict) {
    if (!has_space(k, dict)) k.spaces.push_back(part_of(dict, names));
  };
  std::vector<PyObject*> globals;
  for (size_t i = 0; i < code; ++i)
    for (const auto& kv : k.spaces[i].items)
      for (const py::object& f : functions_of(kv.second)) {
        PyObject* g = PyFunction_GET_GLOBALS(f.ptr());
        PyObject* home = a.resolve(PyDict_GetItemString(g, "__name__"));
        if (home && PyModule_Check(home) && PyModule_GetDict(home) == g &&
            a.home_of(home) == origins::Home::Torch)
          globals.push_back(g);  // the module keeps it
      }
  for (PyObject* g : globals) reach(g);
  for (const char* root : {"torch", "torch.jit"})
    reach(py::module_::import(root).attr("__dict__").ptr());
  for (size_t i = 0; i < k.spaces.size(); ++i)  // grows as it goes
    for (size_t j = 0; j < k.spaces[i].items.size(); ++j) {
      PyObject* v = k.spaces[i].items[j].second.ptr();
      if (!PyModule_Check(v)) continue;
      if (a.imported(v) && a.home_of(v) == origins::Home::Torch) reach(PyModule_GetDict(v));
    }
}

// Whether every entry of every space is admitted as torch's own, the
// project's own classes holding only their native methods and data.
inline bool admitted(const Known& k, const py::dict& own, origins::Admission& a) {
  for (const Space& s : k.spaces) {
    bool own_class = false;
    for (auto kv : own)
      if (reinterpret_cast<PyTypeObject*>(kv.second.ptr())->tp_dict == s.dict.ptr()) {
        own_class = true;
        if (!a.own_class(kv.second.ptr())) return false;
      }
    if (own_class) continue;
    for (const auto& kv : s.items)
      if (!a.admitted(kv.second.ptr())) return false;
  }
  return true;
}

inline py::object held(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// Each Python function the entries are or hold, once.
inline void add_functions(Known& k) {
  std::unordered_set<PyObject*> seen;
  for (const Space& s : k.spaces)
    for (const auto& kv : s.items)
      for (const py::object& f : functions_of(kv.second)) {
        if (!seen.insert(f.ptr()).second) continue;
        PyObject* fn = f.ptr();
        Function entry{f,
                       held(PyFunction_GET_CODE(fn)),
                       held(PyFunction_GET_DEFAULTS(fn)),
                       held(PyFunction_GET_KW_DEFAULTS(fn)),
                       {}};
        if (PyObject* closure = PyFunction_GET_CLOSURE(fn))
          for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
            PyObject* cell = PyTuple_GET_ITEM(closure, i);
            entry.cells.emplace_back(held(cell), held(PyCell_GET(cell)));
          }
        k.functions.push_back(std::move(entry));
      }
}

inline KindInfo kind_info(const KindDef& s, py::object cls) {
  KindInfo info{std::move(cls), py::dict(), py::dict(), {}, s.settings.size()};
  for (const auto& a : module_attributes())
    info.roles[a.first] = py::int_(static_cast<long>(a.second));
  for (const char* name : s.settings) info.roles[name] = py::int_(static_cast<long>(kSetting));
  for (const char* name : s.unread) info.roles[name] = py::int_(static_cast<long>(kUnread));
  for (const char* name : s.params) info.params.emplace_back(name);
  for (size_t i = 0; i < s.children.size(); ++i)
    info.children[s.children[i].name] = py::int_(static_cast<long>(i));
  for (const char* name : s.unread_children) info.children[name] = py::int_(-1);
  return info;
}

}  // namespace detail

// The models' own classes on the scoring path, by name: the layers from the
// decoder layers' module `layers` (which holds the sub-layers too), the two
// models from `models`.
inline py::dict own_classes(py::handle layers, py::handle models) {
  py::dict own;
  for (const char* cls : {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer",
                          "SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer"})
    own[cls] = layers.attr(cls);
  for (const char* cls : {"EncoderDecoderTransformer", "DecoderOnlyTransformer"})
    own[cls] = models.attr(cls);
  return own;
}

// The snapshot, taken when the models' module loads: `own` maps the names of
// the models' own classes (the layers, the two models) to the classes. None
// where an object it holds was not torch's own then (a wrapper, a stand-in,
// whatever replaced it): no call replays.
inline py::object snapshot(const py::dict& own) {
  auto k = std::make_unique<Known>();
  origins::Origins o;
  if (!origins::origins(o)) return py::none();
  for (const KindDef& s : kind_defs()) {
    py::object cls = s.home ? py::object(py::module_::import(s.home).attr(s.name))
                            : py::object(own[py::str(s.name)]);
    if (!PyType_Check(cls.ptr())) return py::none();
    detail::add_classes(*k, cls);
    k->kinds.push_back(detail::kind_info(s, cls));
  }
  py::module_ torch = py::module_::import("torch");
  k->tensor = torch.attr("Tensor");
  k->parameter = py::module_::import("torch.nn").attr("Parameter");
  for (py::handle cls : {k->tensor, k->parameter}) {
    if (!PyType_Check(cls.ptr())) return py::none();
    detail::add_classes(*k, cls);
  }
  // the namespaces the modules' methods call into, whole
  for (const char* name :
       {"torch.nn.functional", "torch.nn.modules.module", "torch.nn.modules.sparse",
        "torch.nn.modules.dropout", "torch.nn.modules.container", "torch.nn.modules.linear",
        "torch.nn.modules.activation", "torch.nn.modules.normalization", "torch._VF"})
    k->spaces.push_back(detail::space_of(py::module_::import(name).attr("__dict__"), true));
  // and those their code reaches, at the names it reads: a package gains
  // names as its submodules load, and loading some rebinds others
  // (torch._dynamo wraps torch.manual_seed)
  origins::Admission admission(o);
  detail::add_reached(*k, k->spaces.size(), detail::names_read(k->spaces), admission);
  if (!detail::admitted(*k, own, admission)) return py::none();
  detail::add_functions(*k);
  k->module_globals = py::module_::import("torch.nn.modules.module").attr("__dict__");
  k->ordered_dict = py::module_::import("collections").attr("OrderedDict");
  PyObject* capsule = PyCapsule_New(k.get(), kCapsule, [](PyObject* o) {
    delete static_cast<Known*>(PyCapsule_GetPointer(o, kCapsule));
  });
  if (!capsule) rethrow();
  k.release();
  return py::reinterpret_steal<py::object>(capsule);
}

inline const Known* known_of(py::handle capsule) {
  if (!capsule || !PyCapsule_IsValid(capsule.ptr(), kCapsule)) return nullptr;
  return static_cast<const Known*>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
}

// ---- the thread, the namespaces and the global hooks ----------------------------

// True while autocast is on for a device: the cached path would hand back
// another dtype than the full pass. A device's autocast key leaves the
// thread's excluded dispatch keys while it is on (so on every version).
inline bool autocast_on() {
  const c10::DispatchKeySet excluded = c10::impl::tls_local_dispatch_key_set().excluded_;
  return (excluded & c10::autocast_dispatch_keyset) !=
         (c10::default_excluded_set & c10::autocast_dispatch_keyset);
}

// Every key of `keys` in `allowed` (the set difference keeps backend bits).
inline bool within(c10::DispatchKeySet keys, c10::DispatchKeySet allowed) {
  return (keys.raw_repr() & ~allowed.raw_repr()) == 0;
}

// No autograd, autocast, torch-function or dispatch mode, functorch transform
// (any dispatch key the thread includes beyond the defaults) or tracing.
inline bool plain_thread() {
  if (at::GradMode::is_enabled() || autocast_on() || compat::torch_function_mode_on() ||
      c10::impl::dispatch_mode_enabled() || torch::jit::tracer::isTracing())
    return false;
  const c10::DispatchKeySet included = c10::impl::tls_local_dispatch_key_set().included_;
  return within(included, c10::default_included_set);
}

inline bool unchanged(const Space& s) {
  if (s.closed) {
    Py_ssize_t size = PyDict_Size(s.dict.ptr());
    for (const char* name : detail::kCaches)
      size -= PyDict_GetItemString(s.dict.ptr(), name) ? 1 : 0;
    if (size != static_cast<Py_ssize_t>(s.items.size())) return false;
  }
  for (size_t i = 0; i < s.items.size(); ++i) {
    PyObject *key, *value, *want = s.items[i].second.ptr();
    Py_ssize_t pos = s.at[i];
    if (PyDict_Next(s.dict.ptr(), &pos, &key, &value) && key == s.items[i].first.ptr()) {
      if (value != want) return false;
    } else if (PyDict_GetItem(s.dict.ptr(), s.items[i].first.ptr()) != want) {
      return false;
    }
  }
  return true;
}

inline bool unchanged(const Function& f) {
  PyObject* fn = f.function.ptr();
  if (PyFunction_GET_CODE(fn) != f.code.ptr() || PyFunction_GET_DEFAULTS(fn) != f.defaults.ptr() ||
      PyFunction_GET_KW_DEFAULTS(fn) != f.kwdefaults.ptr())
    return false;
  for (const auto& cell : f.cells)
    if (PyCell_GET(cell.first.ptr()) != cell.second.ptr()) return false;
  return true;
}

// The classes, namespaces and functions as the snapshot found them, and no global
// module hook (every `_global_*` dict of torch.nn.modules.module empty).
inline bool as_loaded(const Known& k) {
  for (const auto& m : k.mros)  // a new tuple once __bases__ is assigned
    if (reinterpret_cast<PyTypeObject*>(m.first.ptr())->tp_mro != m.second.ptr()) return false;
  for (const Space& s : k.spaces)
    if (!unchanged(s)) return false;
  for (const Function& f : k.functions)
    if (!unchanged(f)) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(k.module_globals.ptr(), &pos, &key, &value)) {
    if (!PyDict_Check(value) || PyDict_Size(value) == 0 || !PyUnicode_Check(key)) continue;
    const char* name = PyUnicode_AsUTF8(key);
    if (!name) PyErr_Clear();
    if (!name || std::strncmp(name, "_global_", 8) == 0) return false;
  }
  return true;
}

// ---- values -------------------------------------------------------------------------

// Values a setting may hold for the replay to compare it exactly: None, bool,
// int, float, str and tuples of them, each of exactly that type.
inline bool plain(PyObject* o, int depth = 0) {
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
      PyUnicode_CheckExact(o))
    return true;
  if (!PyTuple_CheckExact(o) || depth > 4) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
    if (!plain(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
  return true;
}

// Equal values of one type: floats bit for bit, the rest by value. Only for
// plain values, names and classes (compared by identity).
inline bool same(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (PyLong_CheckExact(a) || PyUnicode_CheckExact(a)) {
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);  // exact ints and strs cannot fail
    if (r < 0) PyErr_Clear();
    return r == 1;
  }
  if (!PyTuple_CheckExact(a) || PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
    if (!same(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
  return true;
}

// A tensor the replay reads as the full pass would: exactly torch.Tensor or
// nn.Parameter, dense and strided on the CPU or a CUDA device, with no
// negative or conjugate bit, Python dispatch or any other dispatch key. An
// inference tensor is read as an ordinary one, in inference mode or out of
// it: the replay never writes it nor asks its version, and compares it by
// value. Not one whose data was set while it was one: it keeps no version
// counter either, and PyTorch 2 refuses the views the replay takes of it,
// where the full pass takes none.
inline bool plain_tensor(const Known& k, PyObject* o) {
  if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(k.tensor.ptr()) &&
      Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(k.parameter.ptr()))
    return false;
  const at::Tensor& t = THPVariable_Unpack(o);
  static constexpr c10::DispatchKeySet allowed(
      {c10::DispatchKey::CPU, c10::DispatchKey::CUDA, c10::DispatchKey::AutogradCPU,
       c10::DispatchKey::AutogradCUDA, c10::DispatchKey::ADInplaceOrView,
       c10::DispatchKey::AutocastCPU, c10::DispatchKey::AutocastCUDA});
  return t.defined() && within(t.key_set(), allowed) && t.layout() == at::kStrided && !t.is_neg() &&
         !t.is_conj() && !t.unsafeGetTensorImpl()->is_python_dispatch() &&
         (t.is_inference() || t.unsafeGetTensorImpl()->version_counter().enabled());
}

// ---- the walk -----------------------------------------------------------------------

// What a call found: the weights and the settings its reuse rests on, in the
// order of one walk (a weight slot left empty is an undefined tensor).
struct Record {
  std::vector<at::Tensor> tensors;
  std::vector<py::object> settings;
};

inline bool same(const Record& a, const Record& b) {
  if (a.settings.size() != b.settings.size()) return false;
  for (size_t i = 0; i < a.settings.size(); ++i)
    if (!same(a.settings[i].ptr(), b.settings[i].ptr())) return false;
  return true;
}

// The members of a module's instance dict (borrowed).
struct Members {
  PyObject *training = nullptr, *parameters = nullptr, *buffers = nullptr, *modules = nullptr;
};

class Walk {
 public:
  Walk(const Known& known, Record& out, const at::Device& device)
      : known_(known), out_(out), device_(device) {}

  // False where `module`, or one below it, is not exactly of `kind` and as
  // that kind runs. With `kept` its weights and settings join the record.
  bool module(py::handle module, Kind kind, bool kept) {
    const KindInfo& info = known_.kinds[static_cast<size_t>(kind)];
    if (!module.ptr() || Py_TYPE(module.ptr()) != reinterpret_cast<PyTypeObject*>(info.cls.ptr()))
      return false;
    PyObject* raw = PyObject_GenericGetDict(module.ptr(), nullptr);
    if (!raw) {
      PyErr_Clear();
      return false;
    }
    py::object dict = py::reinterpret_steal<py::object>(raw);
    if (kept) out_.settings.push_back(py::reinterpret_borrow<py::object>(info.cls));
    Members m;
    return attributes(dict, info, kept, m) && m.training == Py_False &&
           parameters(m.parameters, info, kept) && empty_dict(m.buffers) &&
           member_dict(m.modules) && children(m.modules, kind, kept);
  }

  at::ScalarType dtype() const { return dtype_; }

 private:
  bool member_dict(PyObject* d) const {
    return d && (PyDict_CheckExact(d) ||
                 Py_TYPE(d) == reinterpret_cast<PyTypeObject*>(known_.ordered_dict.ptr()));
  }
  bool empty_dict(PyObject* d) const { return member_dict(d) && PyDict_Size(d) == 0; }

  // Every instance attribute known to the kind: the members found, hook dicts
  // empty, settings plain and all there (kept in the dict's order).
  bool attributes(const py::object& dict, const KindInfo& info, bool kept, Members& m) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    size_t settings = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
      PyObject* role = PyUnicode_CheckExact(key) ? PyDict_GetItem(info.roles.ptr(), key) : nullptr;
      if (!role) return false;
      switch (PyLong_AsLong(role)) {
        case kTraining: m.training = value; break;
        case kParameters: m.parameters = value; break;
        case kBuffers: m.buffers = value; break;
        case kModules: m.modules = value; break;
        case kHooks:
          if (!empty_dict(value)) return false;
          break;
        case kSetting:
          if (!plain(value)) return false;
          ++settings;
          if (kept) {
            out_.settings.push_back(py::reinterpret_borrow<py::object>(key));
            out_.settings.push_back(py::reinterpret_borrow<py::object>(value));
          }
          break;
        default: break;
      }
    }
    return settings == info.settings;
  }

  // Exactly the kind's parameters, each empty or a plain tensor of the
  // decoder's one floating dtype on the device of the call.
  bool parameters(PyObject* d, const KindInfo& info, bool kept) {
    if (!member_dict(d) || PyDict_Size(d) != static_cast<Py_ssize_t>(info.params.size()))
      return false;
    for (const py::str& name : info.params) {
      PyObject* v = PyDict_GetItem(d, name.ptr());
      if (!v) return false;
      at::Tensor t;
      if (v != Py_None) {
        if (!plain_tensor(known_, v)) return false;
        t = THPVariable_Unpack(v);
        if (dtype_ == at::ScalarType::Undefined) dtype_ = t.scalar_type();
        if (t.scalar_type() != dtype_ || t.device() != device_) return false;
      }
      if (kept) out_.tensors.push_back(std::move(t));
    }
    return dtype_ == at::ScalarType::Undefined || dtype_ == at::kFloat || dtype_ == at::kDouble;
  }

  // The kind's named children, each there and of its kind, walked in the
  // order the forward calls them; others only where the path never calls them.
  bool children(PyObject* d, Kind kind, bool kept) {
    const KindDef& s = kind_def(kind);
    if (!s.items.empty()) return items(d, s, kept);
    const KindInfo& info = known_.kinds[static_cast<size_t>(kind)];
    std::vector<PyObject*> named(s.children.size(), nullptr);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value)) {
      PyObject* index =
          PyUnicode_CheckExact(key) ? PyDict_GetItem(info.children.ptr(), key) : nullptr;
      if (!index) return false;
      const long i = PyLong_AsLong(index);
      if (i >= 0) named[static_cast<size_t>(i)] = value;
    }
    for (size_t i = 0; i < named.size(); ++i)
      if (!module(named[i], s.children[i].kind, kept && s.children[i].kept)) return false;
    return true;
  }

  // A container's children in its own order (an OrderedDict's may differ
  // from the dict underneath), each of one of the kinds it may hold.
  bool items(PyObject* d, const KindDef& s, bool kept) {
    std::vector<std::pair<py::object, py::object>> all;
    for (py::handle key : py::iter(py::handle(d))) {
      PyObject* v = PyDict_GetItem(d, key.ptr());
      if (!v || !PyUnicode_CheckExact(key.ptr())) return false;
      all.emplace_back(py::reinterpret_borrow<py::object>(key),
                       py::reinterpret_borrow<py::object>(v));
    }
    for (const auto& kv : all) {
      if (kept) out_.settings.push_back(kv.first);
      bool matched = false;
      for (Kind k : s.items) {
        if (Py_TYPE(kv.second.ptr()) !=
            reinterpret_cast<PyTypeObject*>(known_.kinds[static_cast<size_t>(k)].cls.ptr()))
          continue;
        if (!module(kv.second, k, kept)) return false;
        matched = true;
        break;
      }
      if (!matched) return false;
    }
    return true;
  }

  const Known& known_;
  Record& out_;
  at::Device device_;
  at::ScalarType dtype_ = at::ScalarType::Undefined;
};

}  // namespace common::known_modules

namespace known_modules = common::known_modules;
