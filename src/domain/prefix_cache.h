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
// is never shared between threads and dies with the search. A call takes this
// path only where every object the full pass would consult is of a kind the
// replay knows, behaving as that kind does (domain/known_modules.h says which),
// and the layers' settings are ones it replays (batch-first attention with one
// packed projection, a layer norm over the model width, ...). The scoring
// function is user code and may change anything between steps, so a call
// reuses the cache only when everything the kept keys and values were
// computed from is still the same, compared by value: the decoder's weights,
// its modules' settings, the encoder output and its padding mask. Otherwise,
// and without a search, the caller runs the full pass.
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
#include "domain/known_modules.h"
#include "domain/rawtensor.h"
#include "domain/search_store.h"

namespace common::prefix_cache {

namespace py = pybind11;

// An attention sub-layer (pre-norm, nn.MultiheadAttention inside) as tensors.
struct Attention {
  at::Tensor norm_weight, norm_bias, in_weight, in_bias, out_weight, out_bias;
  double eps = 1e-5;
  int64_t heads = 1;
};

// ---- the modules the walk let through, read ---------------------------------------

// A member of a module the walk let through: an instance attribute (`group`
// null), or an entry of its `_modules` or `_parameters`; borrowed, null where
// it has none. The same object the attribute would give.
inline PyObject* member(py::handle module, const char* group, const char* name) {
  PyObject* raw = PyObject_GenericGetDict(module.ptr(), nullptr);
  if (!raw) {
    PyErr_Clear();
    return nullptr;
  }
  const py::object dict = py::reinterpret_steal<py::object>(raw);  // the module keeps it
  PyObject* g = group ? PyDict_GetItemString(dict.ptr(), group) : dict.ptr();
  return g ? PyDict_GetItemString(g, name) : nullptr;
}

inline py::handle child(py::handle module, const char* name) {
  return member(module, "_modules", name);
}

// A parameter (undefined for an empty slot), of `sizes` or, where `optional`,
// empty; false otherwise.
inline bool weight(py::handle module, const char* name, std::vector<int64_t> sizes, bool optional,
                   at::Tensor& out) {
  PyObject* v = member(module, "_parameters", name);
  if (!v) return false;
  out = v == Py_None ? at::Tensor() : THPVariable_Unpack(v);
  return out.defined() ? out.sizes() == c10::IntArrayRef(sizes) : optional;
}

inline bool is_int(PyObject* v, int64_t n) {
  if (!v || !PyLong_CheckExact(v)) return false;
  int overflow = 0;
  return PyLong_AsLongLongAndOverflow(v, &overflow) == n && overflow == 0;
}

// A layer norm that the replay runs as its forward does, over `d`.
inline bool read_norm(py::handle norm, int64_t d, Attention& a) {
  PyObject* shape = member(norm, nullptr, "normalized_shape");
  PyObject* eps = member(norm, nullptr, "eps");
  if (!shape || !PyTuple_CheckExact(shape) || PyTuple_GET_SIZE(shape) != 1 ||
      !is_int(PyTuple_GET_ITEM(shape, 0), d) || !eps || !PyFloat_CheckExact(eps))
    return false;
  a.eps = PyFloat_AS_DOUBLE(eps);
  return weight(norm, "weight", {d}, true, a.norm_weight) &&
         weight(norm, "bias", {d}, true, a.norm_bias);
}

// nn.MultiheadAttention as the replay runs it: batch first, one packed
// projection, no extra key and value rows, no zero one, heads dividing `d`.
inline bool read_mha(py::handle mha, int64_t d, Attention& a) {
  auto setting = [&mha](const char* name) { return member(mha, nullptr, name); };
  PyObject* heads = setting("num_heads");
  if (setting("batch_first") != Py_True || setting("_qkv_same_embed_dim") != Py_True ||
      setting("bias_k") != Py_None || setting("bias_v") != Py_None ||
      setting("add_zero_attn") != Py_False || !is_int(setting("embed_dim"), d) || !heads ||
      !PyLong_CheckExact(heads))
    return false;
  int overflow = 0;
  a.heads = PyLong_AsLongLongAndOverflow(heads, &overflow);
  if (overflow || a.heads < 1 || d % a.heads != 0) return false;
  for (const char* separate : {"q_proj_weight", "k_proj_weight", "v_proj_weight"})
    if (member(mha, "_parameters", separate) != Py_None) return false;
  py::handle out = child(mha, "out_proj");
  return weight(mha, "in_proj_weight", {3 * d, d}, false, a.in_weight) &&
         weight(mha, "in_proj_bias", {3 * d}, true, a.in_bias) &&
         weight(out, "weight", {d, d}, false, a.out_weight) &&
         weight(out, "bias", {d}, true, a.out_bias);
}

// A dropout whose forward, in eval mode, hands its input back: a rate
// F.dropout takes (it refuses one outside [0, 1] even then).
inline bool passes_through(py::handle dropout) {
  PyObject* p = member(dropout, nullptr, "p");
  if (!p || !(PyFloat_CheckExact(p) || PyLong_CheckExact(p))) return false;
  const double rate = PyFloat_CheckExact(p) ? PyFloat_AS_DOUBLE(p) : PyLong_AsDouble(p);
  if (PyErr_Occurred()) PyErr_Clear();
  return !(rate < 0.0 || rate > 1.0);
}

inline bool read_attention(py::handle sub, int64_t d, Attention& a) {
  return read_norm(child(sub, "norm"), d, a) && read_mha(child(sub, "mha"), d, a) &&
         passes_through(child(sub, "dropout"));
}

struct Layer {
  Attention self_attn, cross_attn;
  bool cross = false;
  py::object ffn;
};

// The modules score() runs, as the walk let them through.
struct Path {
  py::object embedding, dropout, norm, projection;
  std::vector<Layer> layers;
  int64_t width = 0;
};

inline bool read_path(py::handle model, bool cross, Path& p) {
  auto take = [&model](const char* name) {
    return py::reinterpret_borrow<py::object>(child(model, name));
  };
  p.embedding = take("target_embedding");
  p.dropout = take("dropout");
  p.norm = take("decoder_norm");
  p.projection = take("final_linear");
  PyObject* table = member(p.embedding, "_parameters", "weight");
  if (!table || table == Py_None || member(p.embedding, nullptr, "max_norm") != Py_None)
    return false;  // a max_norm renormalises the table in place as it reads it
  const at::Tensor& t = THPVariable_Unpack(table);
  if (t.dim() != 2) return false;
  p.width = t.size(1);
  for (py::handle layer : py::iter(child(model, "dec_layers"))) {
    Layer l;
    l.cross = cross;
    if (!read_attention(child(layer, "self_attn"), p.width, l.self_attn)) return false;
    if (cross && !read_attention(child(layer, "cross_attn"), p.width, l.cross_attn)) return false;
    l.ffn = py::reinterpret_borrow<py::object>(child(layer, "ffn"));
    p.layers.push_back(std::move(l));
  }
  return !p.layers.empty();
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
  return at::layer_norm(x, {x.size(-1)}, a.norm_weight, a.norm_bias, a.eps);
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
  known_modules::Record decoder;
  at::Tensor memory, pad;  // undefined for a language model, and for no mask
  int64_t beams = 0;
};

inline Basis basis_of(const known_modules::Record& d, const at::Tensor& memory,
                      const at::Tensor& pad, int64_t beams) {
  Basis b;
  b.decoder.settings = d.settings;
  for (const at::Tensor& t : d.tensors) b.decoder.tensors.push_back(copy_of(t));
  b.memory = copy_of(memory);
  b.pad = copy_of(pad);
  b.beams = beams;
  return b;
}

inline bool unchanged(const Basis& b, const known_modules::Record& d, const at::Tensor& memory,
                      const at::Tensor& pad, int64_t beams) {
  if (b.beams != beams || b.decoder.tensors.size() != d.tensors.size()) return false;
  if (!same_values(memory, b.memory) || !same_values(pad, b.pad)) return false;
  if (!known_modules::same(b.decoder, d)) return false;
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

// What a model gives: itself, whether its decoder attends to an encoder, the
// snapshot of what the replay knows (domain/known_modules.h), its embedded
// tokens with positions from an offset and its output projection, both
// through the modules of the path.
struct Model {
  py::handle self;
  bool cross = false;
  py::handle known;
  std::function<at::Tensor(const Path&, const at::Tensor&, int64_t)> embed;
  std::function<at::Tensor(const Path&, const at::Tensor&)> project;
};

// The cache to go on from for the prefixes `x`, its rows gathered after their
// parents', or a fresh one; `offset` is where the positions it has not seen
// start.
inline std::unique_ptr<Cache> cache_for(const Model& m, const py::object& store,
                                        const std::vector<Layer>& layers,
                                        const known_modules::Record& now, const at::Tensor& x,
                                        const at::Tensor& memory, const at::Tensor& pad,
                                        int64_t beams, int64_t& offset) {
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

// The call's tensors, where the replay reads them as the full pass would:
// int64 prefixes (rows, length), both at least 1; the encoder output
// (utterances, frames, d) and a boolean padding mask (utterances, frames) or
// none (an additive mask is not replayed); all plain tensors on one device.
struct Inputs {
  at::Tensor x, memory, pad;
};

inline bool read_inputs(const known_modules::Known& k, py::handle x, py::handle memory,
                        py::handle pad, Inputs& in) {
  if (!known_modules::plain_tensor(k, x.ptr())) return false;
  in.x = THPVariable_Unpack(x.ptr());
  if (in.x.scalar_type() != at::kLong || in.x.dim() != 2 || in.x.size(0) < 1 || in.x.size(1) < 1)
    return false;
  if (!memory) return true;
  if (!known_modules::plain_tensor(k, memory.ptr())) return false;
  in.memory = THPVariable_Unpack(memory.ptr());
  if (in.memory.dim() != 3 || in.memory.device() != in.x.device()) return false;
  if (pad.is_none()) return true;
  if (!known_modules::plain_tensor(k, pad.ptr())) return false;
  in.pad = THPVariable_Unpack(pad.ptr());
  return in.pad.scalar_type() == at::kBool && in.pad.dim() == 2 &&
         in.pad.size(0) == in.memory.size(0) && in.pad.size(1) == in.memory.size(1) &&
         in.pad.device() == in.x.device();
}

// Whether a call may take this path: its thread, its tensors (read into
// `in`) and every module, class and namespace it meets; the decoder's weights
// and settings go to `now`, its modules to `path`.
inline bool replayable(const Model& m, py::handle x, py::handle memory, py::handle pad, Inputs& in,
                       known_modules::Record& now, Path& path) {
  const known_modules::Known* known = known_modules::known_of(m.known);
  if (!known || !known_modules::plain_thread() || !read_inputs(*known, x, memory, pad, in) ||
      !known_modules::as_loaded(*known))
    return false;
  known_modules::Walk walk(*known, now, in.x.device());
  const auto kind = m.cross ? known_modules::Kind::Speech : known_modules::Kind::Text;
  if (!walk.module(m.self, kind, true) || !read_path(m.self, m.cross, path)) return false;
  return !in.memory.defined() ||
         (in.memory.scalar_type() == walk.dtype() && in.memory.size(2) == path.width);
}

// How many of a search's calls ran only the new positions ("reused") and how
// many ran the whole prefix on this path ("started"), kept in its store.
inline constexpr const char* kStarted = "corvantis.prefix_cache.started";
inline constexpr const char* kReused = "corvantis.prefix_cache.reused";

inline void count(const py::object& store, const char* key) {
  PyObject* before = PyDict_GetItemString(store.ptr(), key);
  const long n = before && PyLong_CheckExact(before) ? PyLong_AsLong(before) : 0;
  if (PyDict_SetItemString(store.ptr(), key, py::int_(n + 1).ptr()) != 0) rethrow();
}

// Next-token logits (rows, vocabulary) after the prefixes `x` (rows, length),
// or an undefined tensor where this path does not apply (outside a search, or
// where the call would meet anything the replay does not know): the caller
// then runs the full pass. `memory` is the encoder output (utterances, frames,
// d) with `beams` rows per utterance and `pad` its padding mask, or a null
// handle with `beams` 0 for a language model.
inline at::Tensor next_logits(const Model& m, py::handle x, py::handle memory, py::handle pad,
                              int64_t beams) {
  py::object store = search_store::current();
  if (!store) return at::Tensor();
  Inputs in;
  known_modules::Record now;
  Path path;
  if (!replayable(m, x, memory, pad, in, now, path)) return at::Tensor();
  int64_t offset = 0;
  std::unique_ptr<Cache> c =
      cache_for(m, store, path.layers, now, in.x, in.memory, in.pad, beams, offset);
  const int64_t length = in.x.size(1);
  c->prefixes = in.x.to(at::kCPU, at::kLong, /*non_blocking=*/false, /*copy=*/true).contiguous();
  at::Tensor h = run_layers(*c, path.layers,
                            m.embed(path, in.x.narrow(1, offset, length - offset), offset), offset);
  at::Tensor logits = m.project(path, h.narrow(1, h.size(1) - 1, 1)).select(1, 0);
  put(store, m.self, std::move(c));
  count(store, offset > 0 ? kReused : kStarted);
  return logits;
}

}  // namespace common::prefix_cache

namespace prefix_cache = common::prefix_cache;
