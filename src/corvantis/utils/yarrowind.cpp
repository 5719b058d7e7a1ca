// Optimizer factory: torch.optim.SGD, Adam or AdamW over parameter groups
// formed by name patterns, by global layer-wise decay, or as one group.
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "binding/bind.h"
#include "binding/native_function.h"
#include "binding/pyutil.h"
#include "binding/settings.h"
#include "binding/text.h"

namespace py = pybind11;
using common::arg;
using common::Param;
using common::say;
using common::truthy;

namespace {

constexpr const char* kModule = "corvantis.utils.yarrowind";
constexpr common::Globals global{kModule};

using settings::Id;

py::dict entry(py::handle params, py::handle lr, py::handle name) {
  py::dict out;
  out["params"] = params;
  out["lr"] = lr;
  out["name"] = name;
  return out;
}

// Depth in the module tree: the dots of the dotted name.
Py_ssize_t depth(py::handle name) {
  const Py_ssize_t n = PyUnicode_Count(name.ptr(), py::str(".").ptr(), 0, PY_SSIZE_T_MAX);
  if (n < 0) common::rethrow();
  return n;
}

// rate * decay ** depth. A rate that would overflow (decay_rate 1e200 at
// depth 2) or outgrow the 64 bits torch takes an int in is refused, naming
// the decay rate and the parameter.
py::object decayed(py::handle rate, py::handle decay, py::handle name, Id decay_id) {
  const Py_ssize_t d = depth(name);
  const double x = settings::value(rate) * std::pow(settings::value(decay), static_cast<double>(d));
  py::object out;
  if (std::isfinite(x)) {
    PyObject* factor = PyNumber_Power(decay.ptr(), py::int_(d).ptr(), Py_None);
    if (!factor) common::rethrow();
    out = rate * py::reinterpret_steal<py::object>(factor);
  }
  if (!out || (PyLong_CheckExact(out.ptr()) && !(std::fabs(x) < 9.2e18)))
    settings::refuse(PyExc_ValueError, settings::rule(decay_id).label,
                     "a decay rate that keeps every learning rate finite", decay,
                     " (" + std::string(py::str(name)) + " is at depth " + std::to_string(d) + ")");
  return out;
}

bool matches(py::handle patterns, py::handle name) {
  for (py::handle pattern : py::iter(patterns)) {
    if (common::contains(name, pattern)) return true;
  }
  return false;
}

// ---- parameter groups ----------------------------------------------------

// Adds the trainable parameters that match this group setting and are not
// yet taken; the first group that matches a parameter keeps it.
void add_pattern_group(py::handle model, py::handle group, py::handle base_lr, py::set& assigned,
                       py::list& groups) {
  py::object rate =
      settings::get(group, settings::kGroupLr, py::reinterpret_borrow<py::object>(base_lr));
  py::object patterns = settings::item(group, settings::kGroupPatterns);
  say("│   ├── Group: ", settings::item(group, settings::kGroupName));
  say("│   │   ├── LR: ", rate);
  say("│   │   └── Patterns: ", patterns);
  py::object decay = settings::get(group, settings::kGroupLayerDecay, py::dict());
  const bool on =
      settings::on(settings::get(decay, settings::kGroupDecayEnabled, py::bool_(false)));
  py::object decay_rate = settings::get(decay, settings::kGroupDecayRate, py::float_(1.0));
  py::list found;
  for (py::handle pair : model.attr("named_parameters")()) {
    py::object name = pair[py::int_(0)], param = pair[py::int_(1)];
    if (!truthy(param.attr("requires_grad")) || !matches(patterns, name) || assigned.contains(name))
      continue;
    assigned.add(name);
    py::object lr = on ? decayed(rate, decay_rate, name, settings::kGroupDecayRate) : rate;
    found.append(entry(param, lr, name));
  }
  for (py::handle e : found) groups.append(e);
}

py::list pattern_groups(py::handle model, py::handle group_settings, py::handle base_lr) {
  say("├── Parameter Groups:");
  py::set assigned;
  py::list groups;
  for (py::handle group : py::iter(group_settings))
    add_pattern_group(model, group, base_lr, assigned, groups);
  py::list rest;
  for (py::handle pair : model.attr("named_parameters")()) {
    py::object name = pair[py::int_(0)], param = pair[py::int_(1)];
    if (truthy(param.attr("requires_grad")) && !assigned.contains(name))
      rest.append(entry(param, base_lr, name));
  }
  if (!rest.empty()) {
    say("│   └── Default Group (unmatched parameters)");
    for (py::handle e : rest) groups.append(e);
  }
  return groups;
}

// The first three rates, then how many more there are.
void print_rate_sample(const py::dict& rates) {
  const py::object format = common::builtins_attr("format");
  size_t index = 0;
  for (auto kv : rates) {
    if (index == 3) {
      say("│   └── ... (", py::int_(rates.size() - 3), " more layers)");
      break;
    }
    say("│   ├── ", kv.first, ": ", format(kv.second, ".6f"));
    ++index;
  }
}

py::list decay_groups(py::handle model, py::handle opt_config) {
  py::object base_lr = settings::item(opt_config, settings::kLr);
  py::object decay_rate =
      settings::item(settings::item(opt_config, settings::kLayerDecay), settings::kDecayRate);
  say("├── Layer-wise Decay: Enabled");
  say("│   └── Decay Rate: ", decay_rate);
  py::dict rates;
  py::list groups;
  for (py::handle pair : model.attr("named_parameters")()) {
    py::object name = pair[py::int_(0)], param = pair[py::int_(1)];
    if (!truthy(param.attr("requires_grad"))) continue;
    py::object rate = decayed(base_lr, decay_rate, name, settings::kDecayRate);
    rates[name] = rate;
    groups.append(entry(param, rate, py::str("model.") + name));
  }
  say("├── Layer Learning Rates (sample):");
  print_rate_sample(rates);
  return groups;
}

// Every parameter, frozen ones included, at the base rate.
py::list single_group(py::handle model, py::handle opt_config) {
  say("├── Layer-wise Decay: Disabled");
  py::list groups;
  groups.append(entry(model.attr("parameters")(), settings::item(opt_config, settings::kLr),
                      py::str("model")));
  return groups;
}

bool decay_enabled(py::handle opt_config) {
  py::object decay = settings::get(opt_config, settings::kLayerDecay, py::dict());
  return settings::on(settings::get(decay, settings::kDecayEnabled, py::bool_(false)));
}

py::list form_groups(py::handle model, py::handle opt_config, py::handle base_lr) {
  py::object group_settings = settings::get(opt_config, settings::kParamGroups, py::list());
  if (truthy(group_settings)) return pattern_groups(model, group_settings, base_lr);
  if (decay_enabled(opt_config)) return decay_groups(model, opt_config);
  return single_group(model, opt_config);
}

// ---- optimizer kinds -----------------------------------------------------

struct OptimizerKind {
  const char* name;  // the lower-cased setting, also its sub-dictionary
  const char* cls;   // attribute of torch.optim
  const char* header;
  Id section;
  std::array<std::pair<const char*, Id>, 3> shown;  // label, setting
  std::array<Id, 4> keywords;  // in the call's order; weight_decay from the top level
};

const std::array<OptimizerKind, 3> kKinds = {{
    {"sgd",
     "SGD",
     "└── SGD Specific:",
     settings::kSgd,
     {{{"    ├── Momentum: ", settings::kSgdMomentum},
       {"    ├── Nesterov: ", settings::kSgdNesterov},
       {"    └── Dampening: ", settings::kSgdDampening}}},
     {settings::kSgdMomentum, settings::kWeightDecay, settings::kSgdNesterov,
      settings::kSgdDampening}},
    {"adam",
     "Adam",
     "└── Adam Specific:",
     settings::kAdam,
     {{{"    ├── Betas: ", settings::kAdamBetas},
       {"    ├── Epsilon: ", settings::kAdamEps},
       {"    └── AMSGrad: ", settings::kAdamAmsgrad}}},
     {settings::kAdamBetas, settings::kAdamEps, settings::kWeightDecay, settings::kAdamAmsgrad}},
    {"adamw",
     "AdamW",
     "└── AdamW Specific:",
     settings::kAdamW,
     {{{"    ├── Betas: ", settings::kAdamWBetas},
       {"    ├── Epsilon: ", settings::kAdamWEps},
       {"    └── AMSGrad: ", settings::kAdamWAmsgrad}}},
     {settings::kAdamWBetas, settings::kAdamWEps, settings::kWeightDecay, settings::kAdamWAmsgrad}},
}};

const OptimizerKind* find_kind(py::handle name) {
  for (const auto& kind : kKinds) {
    const int same = PyObject_RichCompareBool(name.ptr(), py::str(kind.name).ptr(), Py_EQ);
    if (same < 0) common::rethrow();
    if (same) return &kind;
  }
  return nullptr;
}

// PyTorch 2 takes betas only as two floats (or two tensors), 1.13 as any two
// numbers: an int of the pair is handed on as the float it stands for, in a
// container of the same kind, so both versions build the same optimizer.
py::object as_floats(const py::object& betas) {
  py::list out;
  for (py::handle b : betas)
    out.append(PyLong_CheckExact(b.ptr()) ? py::float_(py::reinterpret_borrow<py::object>(b))
                                          : py::reinterpret_borrow<py::object>(b));
  if (PyTuple_CheckExact(betas.ptr())) return py::tuple(out);
  return out;
}

bool is_betas(Id id) { return id == settings::kAdamBetas || id == settings::kAdamWBetas; }

// Each setting is read where it is printed and again for the call, so a
// missing one fails right after the lines before it.
py::object build(const OptimizerKind& kind, const py::list& groups, py::handle opt_config) {
  say(kind.header);
  for (const auto& [label, id] : kind.shown)
    say(label, settings::item(settings::item(opt_config, kind.section), id));
  py::dict keywords;
  for (Id id : kind.keywords) {
    const py::object from = id == settings::kWeightDecay
                                ? py::reinterpret_borrow<py::object>(opt_config)
                                : settings::item(opt_config, kind.section);
    py::object value = settings::item(from, id);
    keywords[settings::key_of(settings::rule(id)).c_str()] =
        is_betas(id) ? as_floats(value) : value;
  }
  // looked up now, so a patched torch.optim is the one used
  py::object cls = global("torch").attr("optim").attr(kind.cls);
  PyObject* out = PyObject_Call(cls.ptr(), py::make_tuple(groups).ptr(), keywords.ptr());
  if (!out) common::rethrow();
  return py::reinterpret_steal<py::object>(out);
}

// ---- the settings, before anything is printed ----------------------------------

void check_group_settings(py::handle group_settings) {
  for (py::handle group : group_settings) {
    settings::check_given(group, {settings::kGroupName, settings::kGroupPatterns,
                                  settings::kGroupLr, settings::kGroupLayerDecay});
    py::object decay = settings::get(group, settings::kGroupLayerDecay, py::dict());
    settings::check_given(decay, {settings::kGroupDecayEnabled, settings::kGroupDecayRate});
  }
}

// Every value that will be read is checked first, so a mistake prints
// nothing; a missing key still fails where it is read. The top-level decay
// is read only without groups, its rate only when it is on.
void check_opt_config(py::handle opt_config, const OptimizerKind* kind) {
  settings::check_given(opt_config, {settings::kWeightDecay, settings::kParamGroups});
  py::object group_settings = settings::get(opt_config, settings::kParamGroups, py::list());
  check_group_settings(group_settings);
  if (!truthy(group_settings)) {
    settings::check_given(opt_config, {settings::kLayerDecay});
    py::object decay = settings::get(opt_config, settings::kLayerDecay, py::dict());
    settings::check_given(decay, {settings::kDecayEnabled});
    if (decay_enabled(opt_config)) settings::check_given(decay, {settings::kDecayRate});
  }
  if (!kind || !settings::given(opt_config, kind->section)) return;
  py::object section = settings::item(opt_config, kind->section);
  for (const auto& shown : kind->shown) settings::check_given(section, {shown.second});
}

std::vector<Param> yarrowind_params() { return {arg("model"), arg("opt_config")}; }
py::object yarrowind(py::handle model, py::handle opt_config) {
  py::object name = settings::item(opt_config, settings::kOptimizerName).attr("lower")();
  py::object base_lr = settings::item(opt_config, settings::kLr);
  const OptimizerKind* kind = find_kind(name);
  check_opt_config(opt_config, kind);
  say("\n🔧 Configuring Optimizer:");
  say("├── Type: ", name.attr("upper")());
  say("├── Base LR: ", base_lr);
  say("├── Weight Decay: ", settings::item(opt_config, settings::kWeightDecay));
  py::list groups = form_groups(model, opt_config, base_lr);
  if (!kind) common::raise_text(PyExc_ValueError, "Unsupported optimizer: ", name);
  return build(*kind, groups, opt_config);
}

}  // namespace

PYBIND11_MODULE(yarrowind, m) {
  m.doc() = "Optimizer factory: parameter groups by pattern or layer-wise decay.";
  m.attr("torch") = py::module_::import("torch");
  common::def_function(m, "yarrowind", yarrowind_params(), yarrowind,
                       "An SGD, Adam or AdamW optimizer over the model's parameters, from the\n"
                       "optimizer settings (name, lr, weight_decay, param_groups, layer_decay and\n"
                       "the sgd/adam/adamw section). Prints the configuration as a tree.");
}
