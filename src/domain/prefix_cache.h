// Next-token scoring that reuses the previous call's work within one search.
//
// A search asks for the logits after whole prefixes, each one token longer
// than a prefix of the call before. Run from scratch, the decoder redoes every
// earlier position at every step (the cost grows with the square of the
// length). Here each decoder layer keeps the keys and values of the positions
// already seen, per row, and a call whose rows all extend rows of the previous
// call runs only the new position; any other call runs the whole prefix once
// and starts the cache anew.
//
// The cache lives in the running search's store (domain/search_store.h), so it
// is never shared between threads and dies with the search. The scoring
// function is user code and may change anything between steps, so a call
// reuses the cache only when everything the kept keys and values were computed
// from is still the same, compared by value: the decoder's weights and
// buffers, its modules' settings, the encoder output and its padding mask.
// Otherwise, and without a search, with autograd or autocast on, in training
// mode, with hooks or with module classes this file does not know how to
// replay, the caller runs the full pass.
#pragma once

#include <torch/extension.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/nnmodule.h"
#include "binding/pyutil.h"
#include "domain/rawtensor.h"
#include "domain/search_store.h"

namespace common::prefix_cache {

namespace py = pybind11;

// An attention sub-layer (pre-norm, nn.MultiheadAttention inside) as tensors.
struct Attention {
  at::Tensor norm_weight, norm_bias, in_weight, in_bias, out_weight, out_bias;
  std::vector<int64_t> norm_shape;
  double eps = 1e-5;
  int64_t heads = 1;
};

inline at::Tensor optional_tensor(py::handle owner, const char* name) {
  py::object v = owner.attr(name);
  return v.is_none() ? at::Tensor() : nn::tensor(v);
}

// False when the sub-layer is not the one this file knows how to run.
inline bool read_attention(py::handle sub, Attention& a) {
  if (!py::hasattr(sub, "mha") || !py::hasattr(sub, "norm")) return false;
  py::object mha = sub.attr("mha"), norm = sub.attr("norm");
  if (!py::hasattr(mha, "in_proj_weight") || mha.attr("in_proj_weight").is_none() ||
      !py::hasattr(mha, "batch_first") || !mha.attr("batch_first").cast<bool>())
    return false;
  // extra key and value rows, or a zero one, are not replayed here
  if (!mha.attr("bias_k").is_none() || !mha.attr("bias_v").is_none() ||
      mha.attr("add_zero_attn").cast<bool>())
    return false;
  a.norm_weight = optional_tensor(norm, "weight");
  a.norm_bias = optional_tensor(norm, "bias");
  a.norm_shape = norm.attr("normalized_shape").cast<std::vector<int64_t>>();
  a.eps = norm.attr("eps").cast<double>();
  a.in_weight = nn::tensor(mha.attr("in_proj_weight"));
  a.in_bias = optional_tensor(mha, "in_proj_bias");
  a.out_weight = nn::tensor(mha.attr("out_proj").attr("weight"));
  a.out_bias = optional_tensor(mha.attr("out_proj"), "bias");
  a.heads = mha.attr("num_heads").cast<int64_t>();
  return true;
}

struct Layer {
  Attention self_attn, cross_attn;
  bool cross = false;
  py::object ffn;
};

inline bool read_layers(py::handle model, bool cross, std::vector<Layer>& out) {
  for (py::handle layer : model.attr("dec_layers")) {
    Layer l;
    l.cross = cross;
    if (!py::hasattr(layer, "self_attn") || !py::hasattr(layer, "ffn")) return false;
    if (!read_attention(layer.attr("self_attn"), l.self_attn)) return false;
    if (cross && (!py::hasattr(layer, "cross_attn") ||
                  !read_attention(layer.attr("cross_attn"), l.cross_attn)))
      return false;
    l.ffn = layer.attr("ffn");
    out.push_back(std::move(l));
  }
  return true;
}

// Rows of the projection weight (or bias) for query 0, key 1, value 2.
inline at::Tensor part(const at::Tensor& t, int64_t which) {
  if (!t.defined()) return t;
  const int64_t d = t.size(0) / 3;
  return t.narrow(0, which * d, d);
}

// (rows, n, d) -> (rows, heads, n, d / heads) and back.
inline at::Tensor split_heads(const at::Tensor& t, int64_t heads) {
  return t.view({t.size(0), t.size(1), heads, t.size(2) / heads}).transpose(1, 2);
}
inline at::Tensor merge_heads(const at::Tensor& t) {
  return t.transpose(1, 2).reshape({t.size(0), t.size(2), t.size(1) * t.size(3)});
}

// softmax(q k^T / sqrt(d) with `blocked` keys removed) v.
inline at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                         const at::Tensor& blocked) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  at::Tensor scores = at::matmul(q * scale, k.transpose(-2, -1));
  if (blocked.defined())
    scores = scores.masked_fill(blocked, -std::numeric_limits<double>::infinity());
  return at::matmul(at::softmax(scores, -1), v);
}

inline at::Tensor normed(const Attention& a, const at::Tensor& x) {
  return at::layer_norm(x, a.norm_shape, a.norm_weight, a.norm_bias, a.eps);
}

// x + self-attention of the n new positions (from `offset` on) over every
// position so far; k and v gain the new positions.
inline at::Tensor self_block(const Attention& a, const at::Tensor& x, at::Tensor& k, at::Tensor& v,
                             int64_t offset) {
  auto qkv = at::linear(normed(a, x), a.in_weight, a.in_bias).chunk(3, -1);
  at::Tensor q = split_heads(qkv[0], a.heads);
  k = k.defined() ? at::cat({k, split_heads(qkv[1], a.heads)}, 2) : split_heads(qkv[1], a.heads);
  v = v.defined() ? at::cat({v, split_heads(qkv[2], a.heads)}, 2) : split_heads(qkv[2], a.heads);
  at::Tensor blocked;
  const int64_t n = x.size(1);
  if (n > 1) {
    auto opts = at::TensorOptions().dtype(at::kLong).device(x.device());
    blocked =
        at::arange(k.size(2), opts).unsqueeze(0) > (at::arange(n, opts) + offset).unsqueeze(1);
  }
  at::Tensor out = merge_heads(attend(q, k, v, blocked));
  return x + at::linear(out, a.out_weight, a.out_bias);
}

// x + attention of x over the encoder output (its keys and values given).
inline at::Tensor cross_block(const Attention& a, const at::Tensor& x, const at::Tensor& k,
                              const at::Tensor& v, const at::Tensor& blocked) {
  at::Tensor q =
      split_heads(at::linear(normed(a, x), part(a.in_weight, 0), part(a.in_bias, 0)), a.heads);
  at::Tensor out = merge_heads(attend(q, k, v, blocked));
  return x + at::linear(out, a.out_weight, a.out_bias);
}

// ---- what the kept keys and values were computed from ------------------------

// True while autocast is on for a device: the cached path would hand back
// another dtype than the full pass. A device's autocast key leaves the
// thread's excluded dispatch keys while it is on (so on every version).
inline bool autocast_on() {
  const c10::DispatchKeySet excluded = c10::impl::tls_local_dispatch_key_set().excluded_;
  return (excluded & c10::autocast_dispatch_keyset) !=
         (c10::default_excluded_set & c10::autocast_dispatch_keyset);
}

// The decoder as a call finds it: its weights and buffers (undefined for an
// empty slot) and its settings (each module's class, plain attributes and
// member names), in the order of one walk.
struct Decoder {
  std::vector<at::Tensor> tensors;
  py::list settings;
};

// Values a module's settings are made of (its other attributes are its
// members and hooks, which the walk reads on their own).
inline bool plain(py::handle v) {
  PyObject* o = v.ptr();
  return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyUnicode_CheckExact(o) || PyTuple_CheckExact(o);
}

inline bool known(py::handle type, const py::tuple& classes) {
  for (py::handle c : classes)
    if (c.is(type)) return true;
  return false;
}

inline bool keep_tensors(py::handle slots, Decoder& out) {
  if (!PyDict_Check(slots.ptr())) return false;
  for (py::handle name : slots) {
    PyObject* value = PyDict_GetItem(slots.ptr(), name.ptr());
    out.settings.append(name);
    if (!value || value == Py_None) {
      out.tensors.emplace_back();
      continue;
    }
    if (!nn::is_tensor(value)) return false;
    at::Tensor t = THPVariable_Unpack(value);
    if (t.unsafeGetTensorImpl()->is_python_dispatch()) return false;  // its ops run Python
    out.tensors.push_back(std::move(t));
  }
  return true;
}

inline void keep_settings(py::handle type, const py::dict& attrs, Decoder& out) {
  out.settings.append(type);
  for (auto kv : attrs)
    if (plain(kv.second)) {
      out.settings.append(kv.first);
      out.settings.append(kv.second);
    }
}

// False where `module` or one below it would not run here as the full pass
// runs it: a class not among `classes` (a subclass may override forward), a
// forward hook, training mode. With `keep` its settings and tensors join `out`.
inline bool walk(py::handle module, const py::tuple& classes, bool keep, Decoder& out) {
  py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(module.ptr())));
  if (!known(type, classes)) return false;
  py::dict attrs = module.attr("__dict__");
  auto entry = [&attrs](const char* name) { return PyDict_GetItemString(attrs.ptr(), name); };
  for (const char* hooks : {"_forward_hooks", "_forward_pre_hooks"}) {
    PyObject* h = entry(hooks);
    if (h && py::len(h) != 0) return false;
  }
  if (entry("training") != Py_False) return false;
  if (keep) {
    keep_settings(type, attrs, out);
    for (const char* slots : {"_parameters", "_buffers"}) {
      PyObject* d = entry(slots);
      if (!d || !keep_tensors(d, out)) return false;
    }
  }
  PyObject* children = entry("_modules");
  if (!children || !PyDict_Check(children)) return false;
  for (py::handle name : py::handle(children)) {  // in the order forward sees them
    PyObject* child = PyDict_GetItem(children, name.ptr());
    if (keep) out.settings.append(name);
    if (child && child != Py_None && !walk(child, classes, keep, out)) return false;
  }
  return true;
}

// No global forward hooks (they would run in the full pass only).
inline bool no_global_hooks() {
  py::module_ m = py::module_::import("torch.nn.modules.module");
  for (const char* name : {"_global_forward_hooks", "_global_forward_pre_hooks"})
    if (py::hasattr(m, name) && py::len(m.attr(name)) != 0) return false;
  return true;
}

// The modules score() runs, walked: what the kept keys and values depend on
// (the token embedding, the embedding dropout, every decoder layer), then the
// final norm and projection, which only the new position passes through.
inline bool read_decoder(py::handle model, const py::tuple& classes, Decoder& out) {
  if (!no_global_hooks()) return false;
  for (const char* name : {"target_embedding", "dropout", "dec_layers"})
    if (!walk(model.attr(name), classes, true, out)) return false;
  for (const char* name : {"decoder_norm", "final_linear"})
    if (!walk(model.attr(name), classes, false, out)) return false;
  return true;
}

// Equal elements, bit for bit where the bytes can be read directly.
inline bool same_values(const at::Tensor& now, const at::Tensor& then) {
  if (!now.defined() || !then.defined()) return now.defined() == then.defined();
  if (now.scalar_type() != then.scalar_type() || now.sizes() != then.sizes() ||
      now.device() != then.device() || now.layout() != then.layout())
    return false;
  if (now.is_contiguous() && raw::readable(now, now.scalar_type()) &&
      raw::readable(then, then.scalar_type()))
    return std::memcmp(now.data_ptr(), then.data_ptr(), now.numel() * now.element_size()) == 0;
  return at::equal(now, then);
}

inline at::Tensor copy_of(const at::Tensor& t) {
  return t.defined() ? t.detach().clone(at::MemoryFormat::Contiguous) : t;
}

// Copies of what the cache was built from.
struct Basis {
  Decoder decoder;
  at::Tensor memory, pad;  // undefined for a language model, and for no mask
  int64_t beams = 0;
};

inline Basis basis_of(const Decoder& d, const at::Tensor& memory, const at::Tensor& pad,
                      int64_t beams) {
  Basis b;
  b.decoder.settings = d.settings;
  for (const at::Tensor& t : d.tensors) b.decoder.tensors.push_back(copy_of(t));
  b.memory = copy_of(memory);
  b.pad = copy_of(pad);
  b.beams = beams;
  return b;
}

inline bool unchanged(const Basis& b, const Decoder& d, const at::Tensor& memory,
                      const at::Tensor& pad, int64_t beams) {
  if (b.beams != beams || b.decoder.tensors.size() != d.tensors.size()) return false;
  if (!same_values(memory, b.memory) || !same_values(pad, b.pad)) return false;
  const int same = PyObject_RichCompareBool(b.decoder.settings.ptr(), d.settings.ptr(), Py_EQ);
  if (same < 0) PyErr_Clear();  // a tuple of values that cannot be compared: start again
  if (same != 1) return false;
  for (size_t i = 0; i < d.tensors.size(); ++i)
    if (!same_values(d.tensors[i], b.decoder.tensors[i])) return false;
  return true;
}

// ---- the cache, one per model in a search's store -----------------------------

struct Cache {
  py::object owner;  // the model
  Basis basis;
  at::Tensor prefixes;                       // (rows, length), int64 on the CPU
  std::vector<at::Tensor> k, v;              // per layer (rows, heads, length, d / heads)
  std::vector<at::Tensor> cross_k, cross_v;  // per layer (rows, heads, frames, d / heads)
  at::Tensor blocked;                        // (rows, 1, 1, frames): padded frames, or undefined
};

inline constexpr const char* kEntry = "corvantis.prefix_cache.entry";

inline py::object key_of(py::handle model) {
  return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(model.ptr()));
}

// The model's cache, taken out of the store (so a call that fails half way,
// or one the scoring re-enters, never leaves a half-updated one behind), or
// null.
inline std::unique_ptr<Cache> take(const py::object& store, py::handle model) {
  py::object key = key_of(model);
  if (!key) rethrow();
  PyObject* item = PyDict_GetItem(store.ptr(), key.ptr());
  if (!item || !PyCapsule_IsValid(item, kEntry)) return nullptr;
  auto* kept = static_cast<Cache*>(PyCapsule_GetPointer(item, kEntry));
  std::unique_ptr<Cache> out;
  if (kept->owner.is(model)) out = std::make_unique<Cache>(std::move(*kept));
  if (PyDict_DelItem(store.ptr(), key.ptr()) != 0) rethrow();
  return out;
}

inline void put(const py::object& store, py::handle model, std::unique_ptr<Cache> c) {
  py::object key = key_of(model);
  if (!key) rethrow();
  PyObject* capsule = PyCapsule_New(c.get(), kEntry, [](PyObject* o) {
    delete static_cast<Cache*>(PyCapsule_GetPointer(o, kEntry));
  });
  if (!capsule) rethrow();
  c.release();
  py::object owned = py::reinterpret_steal<py::object>(capsule);
  if (PyDict_SetItem(store.ptr(), key.ptr(), owned.ptr()) != 0) rethrow();
}

inline std::string row_key(const int64_t* tokens, int64_t n, int64_t group) {
  std::string key(reinterpret_cast<const char*>(&group), sizeof group);
  key.append(reinterpret_cast<const char*>(tokens), static_cast<size_t>(n) * sizeof(int64_t));
  return key;
}

// For each row of `prefixes` (rows, length - 1), the row of the cached call
// with the same tokens, undefined if one has none. With `beams` above 0 a row
// looks only among the rows of its own utterance (row // beams), whose
// encoder output it shares; with 0 (a language model) among all.
inline at::Tensor parents(const at::Tensor& prefixes, const Cache& c, int64_t beams) {
  const at::Tensor now = prefixes.to(at::kCPU, at::kLong).contiguous();
  const int64_t rows = now.size(0), before = c.prefixes.size(0), n = now.size(1);
  if (beams > 0 && rows != before) return at::Tensor();
  auto group = [beams](int64_t r) { return beams > 0 ? r / beams : 0; };
  std::unordered_map<std::string, int64_t> index;
  const int64_t* old = c.prefixes.data_ptr<int64_t>();
  for (int64_t r = 0; r < before; ++r) index.emplace(row_key(old + r * n, n, group(r)), r);
  std::vector<int64_t> out(static_cast<size_t>(rows));
  const int64_t* p = now.data_ptr<int64_t>();
  for (int64_t r = 0; r < rows; ++r) {
    auto it = index.find(row_key(p + r * n, n, group(r)));
    if (it == index.end()) return at::Tensor();
    out[static_cast<size_t>(r)] = it->second;
  }
  return at::tensor(out, at::TensorOptions().dtype(at::kLong)).to(prefixes.device());
}

// The cross-attention keys and values of every layer, one row per search row.
inline void encode_memory(Cache& c, const std::vector<Layer>& layers, const at::Tensor& memory,
                          const at::Tensor& pad, int64_t beams) {
  c.cross_k.clear();
  c.cross_v.clear();
  for (const Layer& l : layers) {
    const Attention& a = l.cross_attn;
    at::Tensor k = at::linear(memory, part(a.in_weight, 1), part(a.in_bias, 1));
    at::Tensor v = at::linear(memory, part(a.in_weight, 2), part(a.in_bias, 2));
    c.cross_k.push_back(split_heads(k, a.heads).repeat_interleave(beams, 0));
    c.cross_v.push_back(split_heads(v, a.heads).repeat_interleave(beams, 0));
  }
  c.blocked = pad.defined()
                  ? pad.to(at::kBool).repeat_interleave(beams, 0).unsqueeze(1).unsqueeze(1)
                  : at::Tensor();
}

// The decoder's state after the new positions `x` (rows, n, d) from `offset`.
inline at::Tensor run_layers(Cache& c, const std::vector<Layer>& layers, at::Tensor x,
                             int64_t offset) {
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    x = self_block(l.self_attn, x, c.k[i], c.v[i], offset);
    if (l.cross) x = cross_block(l.cross_attn, x, c.cross_k[i], c.cross_v[i], c.blocked);
    x = nn::tensor(l.ffn(nn::object(x)));
  }
  return x;
}

// What a model needs to give: the module classes the cached path replays
// (asked for only inside a search), its embedded tokens with positions from an
// offset, and its output projection.
struct Model {
  py::handle self;
  std::function<py::tuple()> classes;
  std::function<at::Tensor(const at::Tensor&, int64_t)> embed;
  std::function<at::Tensor(const at::Tensor&)> project;
};

// The cache to go on from for the prefixes `x`, its rows gathered after their
// parents', or a fresh one: null where this path does not apply.
inline std::unique_ptr<Cache> cache_for(const Model& m, const py::object& store,
                                        const std::vector<Layer>& layers, const Decoder& now,
                                        const at::Tensor& x, const at::Tensor& memory,
                                        const at::Tensor& pad, int64_t beams, int64_t& offset) {
  const int64_t length = x.size(1);
  std::unique_ptr<Cache> c = take(store, m.self);
  at::Tensor from;
  if (c && c->prefixes.size(1) == length - 1 && c->k.size() == layers.size() &&
      unchanged(c->basis, now, memory, pad, beams))
    from = parents(x.narrow(1, 0, length - 1), *c, beams);
  if (from.defined()) {
    for (size_t i = 0; i < layers.size(); ++i) {
      c->k[i] = c->k[i].index_select(0, from);
      c->v[i] = c->v[i].index_select(0, from);
    }
    offset = length - 1;
    return c;
  }
  c = std::make_unique<Cache>();
  c->owner = py::reinterpret_borrow<py::object>(m.self);
  c->basis = basis_of(now, memory, pad, beams);
  c->k.assign(layers.size(), at::Tensor());
  c->v.assign(layers.size(), at::Tensor());
  if (memory.defined()) encode_memory(*c, layers, memory, pad, std::max<int64_t>(beams, 1));
  offset = 0;
  return c;
}

// Next-token logits (rows, vocabulary) after the prefixes `x` (rows, length), or
// an undefined tensor where this path does not apply (outside a search,
// autograd or autocast on, training mode, hooks, unknown modules): the caller
// then runs the full pass. `memory` is the encoder output (utterances, frames,
// d) with `beams` rows per utterance, or undefined with `beams` 0 for a
// language model.
inline at::Tensor next_logits(const Model& m, const at::Tensor& x, const at::Tensor& memory,
                              const at::Tensor& pad, int64_t beams) {
  if (at::GradMode::is_enabled() || autocast_on() || m.self.attr("training").cast<bool>())
    return at::Tensor();
  py::object store = search_store::current();
  if (!store) return at::Tensor();
  if (pad.defined() && pad.scalar_type() != at::kBool) return at::Tensor();  // an additive mask
  Decoder now;
  std::vector<Layer> layers;
  if (!read_decoder(m.self, m.classes(), now) || !read_layers(m.self, memory.defined(), layers) ||
      layers.empty())
    return at::Tensor();
  int64_t offset = 0;
  std::unique_ptr<Cache> c = cache_for(m, store, layers, now, x, memory, pad, beams, offset);
  const int64_t length = x.size(1);
  c->prefixes = x.to(at::kCPU, at::kLong, /*non_blocking=*/false, /*copy=*/true).contiguous();
  at::Tensor h =
      run_layers(*c, layers, m.embed(x.narrow(1, offset, length - offset), offset), offset);
  at::Tensor logits = m.project(h.narrow(1, h.size(1) - 1, 1)).select(1, 0);
  put(store, m.self, std::move(c));
  return logits;
}

}  // namespace common::prefix_cache

namespace prefix_cache = common::prefix_cache;
