// Learning-rate scheduler factory (plateau, cosine, cosine with restarts,
// optional linear warm-up) and a plot of a schedule simulated ahead of time.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bind.h"
#include "binding/native_function.h"
#include "binding/pyutil.h"
#include "binding/settings.h"
#include "binding/text.h"

namespace py = pybind11;
using common::arg;
using common::Param;
using common::say;
using common::steal;
using common::truthy;

namespace {

constexpr const char* kModule = "corvantis.utils.hestmoor";

constexpr common::Globals global{kModule};

py::object sched(const char* name) { return global("lr_scheduler").attr(name); }

bool equals(py::handle a, const char* b) { return common::compare(a, py::str(b), Py_EQ); }

py::int_ length(py::handle loader) { return py::int_(py::len(loader)); }

// ---- epochs and steps ----------------------------------------------------

// An accumulation count below 0 has no meaning; 0 fails at the division, as
// the interpreter's floor division does.
py::int_ accumulation(py::handle v) {
  // Converts the value with the named setting label for errors and rejects negatives, so 0 is let
  // through to fail later in the floor division of steps_per_epoch, the same way the interpreter's
  // floor division would.
  py::int_ acc = common::to_int(v, "gradient_accumulation_steps");
  if (common::compare(acc, py::int_(0), Py_LT))
    settings::refuse(PyExc_ValueError, "gradient_accumulation_steps", "a positive integer", acc);
  return acc;
}

// Scheduler steps per epoch: one per optimizer step.
py::object steps_per_epoch(py::handle loader, py::handle acc) {
  // Python floor division of the batch count by the accumulation count: 100 batches with
  // accumulation 4 give 25 steps, 10 batches with 4 give 2, and 3 batches with 4 give 0, which
  // duration_steps then refuses for any duration built on it.
  return common::floor_div(length(loader), acc);
}

py::object epochs_to_steps(py::handle epochs, py::handle loader, py::handle acc) {
  // Converts epochs first and validates the accumulation count before multiplying: 3 epochs, 100
  // batches and accumulation 4 give 3 * 25 = 75 scheduler steps.
  py::int_ n = common::to_int(epochs, "epochs");
  return n * steps_per_epoch(loader, accumulation(acc));
}

using settings::Id;

// A duration must make at least one scheduler step, a whole number of them
// within 64 bits: T_max 0 would divide by zero at the first step, a warm-up
// shorter than a step would hold the rates at start_factor for good, and one
// of 7.5 steps would never hand over to the schedule after it.
py::object duration_steps(Id id, py::handle epochs, const py::object& steps,
                          const py::object& per_epoch) {
  // Exact Python ints take the integer path, where an overflow flag or a value below 1 falls
  // through to the refusal; the value is returned unchanged, not converted.
  if (PyLong_CheckExact(steps.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(steps.ptr(), &overflow);
    if (!overflow && n >= 1) return steps;
  } else {
    // Any other number, such as a float from fractional warm-up epochs, must be whole, at least 1
    // and below about 2**63: 2.5 epochs at 4 steps per epoch gives 10.0 and passes as the float
    // 10.0, while 2.5 at 3 per epoch gives 7.5 and is refused. A NaN fails n >= 1.
    const double n = settings::value(steps);
    if (n >= 1 && n == std::floor(n) && n < 9.2e18) return steps;
  }
  // The message names the setting, what it expects, the per-epoch step count and the offending
  // epochs together with the step count they produced.
  settings::refuse(PyExc_ValueError, settings::rule(id).label,
                   std::string(settings::rule(id).expected) +
                       " that makes a whole number of scheduler steps, at least 1 (" +
                       std::string(py::str(per_epoch)) + " per epoch)",
                   epochs, " (" + std::string(py::str(steps)) + " steps)");
}

// ---- the schedule kinds --------------------------------------------------

py::object build_plateau(py::handle optimizer, py::handle cfg) {
  // Patience and cooldown are read once and reused for both the printout and the scheduler; the
  // other settings are read twice with the same defaults, so what is printed matches what is
  // passed. These durations stay in epochs because this scheduler is stepped with a metric once
  // per epoch.
  py::object patience = settings::get(cfg, settings::kPlateauPatience, py::int_(10));
  py::object cooldown = settings::get(cfg, settings::kPlateauCooldown, py::int_(0));
  say("├── ReduceLROnPlateau Settings:");
  say("│   ├── Mode: ", settings::get(cfg, settings::kPlateauMode, py::str("min")));
  say("│   ├── Factor: ", settings::get(cfg, settings::kPlateauFactor, py::float_(0.1)));
  say("│   ├── Patience: ", patience, " epochs");
  say("│   ├── Threshold: ", settings::get(cfg, settings::kPlateauThreshold, py::float_(1e-4)));
  say("│   ├── Threshold Mode: ",
      settings::get(cfg, settings::kPlateauThresholdMode, py::str("rel")));
  say("│   ├── Cooldown: ", cooldown, " epochs");
  say("│   └── Min LR: ", settings::get(cfg, settings::kPlateauMinLr, py::float_(1e-5)));
  // eps is passed to the scheduler but never printed in the tree.
  return common::call(
      sched("ReduceLROnPlateau"), py::make_tuple(optimizer),
      {{"mode", settings::get(cfg, settings::kPlateauMode, py::str("min"))},
       {"factor", settings::get(cfg, settings::kPlateauFactor, py::float_(0.1))},
       {"patience", patience},
       {"threshold", settings::get(cfg, settings::kPlateauThreshold, py::float_(1e-4))},
       {"threshold_mode", settings::get(cfg, settings::kPlateauThresholdMode, py::str("rel"))},
       {"cooldown", cooldown},
       {"min_lr", settings::get(cfg, settings::kPlateauMinLr, py::float_(1e-5))},
       {"eps", settings::get(cfg, settings::kPlateauEps, py::float_(1e-8))}});
}

// The length in epochs of a cosine kind, as scheduler steps.
py::object cosine_steps(Id id, py::handle epochs, py::handle loader, py::handle acc) {
  // Converts the epoch count to steps and checks it, using the same per-epoch figure for the error
  // message.
  return duration_steps(id, epochs, epochs_to_steps(epochs, loader, acc),
                        steps_per_epoch(loader, acc));
}

py::object build_cosine(py::handle optimizer, py::handle cfg, py::handle loader, py::handle acc) {
  // T_max is configured in epochs, default 60, but passed as steps because the scheduler is
  // stepped once per optimizer step: 60 epochs at 25 steps per epoch becomes T_max 1500.
  py::object epochs = settings::get(cfg, settings::kCosineTMax, py::int_(60));
  py::object steps = cosine_steps(settings::kCosineTMax, epochs, loader, acc);
  say("├── Cosine Annealing Settings:");
  say("│   ├── T_max: ", epochs, " epochs (", steps, " steps)");
  say("│   └── Min LR: ", settings::get(cfg, settings::kCosineEtaMin, py::float_(1e-4)));
  return common::call(
      sched("CosineAnnealingLR"), py::make_tuple(optimizer),
      {{"T_max", steps},
       {"eta_min", settings::get(cfg, settings::kCosineEtaMin, py::float_(1e-4))},
       {"last_epoch", settings::get(cfg, settings::kCosineLastEpoch, py::int_(-1))}});
}

py::object build_cosine_warm(py::handle optimizer, py::handle cfg, py::handle loader,
                             py::handle acc) {
  // T_0 is converted from epochs to steps like T_max, while T_mult goes through unchanged, so each
  // restart cycle is T_mult times the previous cycle's length in steps.
  py::object epochs = settings::get(cfg, settings::kWarmT0, py::int_(10));
  py::object steps = cosine_steps(settings::kWarmT0, epochs, loader, acc);
  say("├── Cosine Annealing Warm Restarts Settings:");
  say("│   ├── T_0: ", epochs, " epochs (", steps, " steps)");
  say("│   ├── T_mult: ", settings::get(cfg, settings::kWarmTMult, py::int_(2)));
  say("│   └── Min LR: ", settings::get(cfg, settings::kWarmEtaMin, py::float_(1e-4)));
  return common::call(sched("CosineAnnealingWarmRestarts"), py::make_tuple(optimizer),
                      {{"T_0", steps},
                       {"T_mult", settings::get(cfg, settings::kWarmTMult, py::int_(2))},
                       {"eta_min", settings::get(cfg, settings::kWarmEtaMin, py::float_(1e-4))},
                       {"last_epoch", settings::get(cfg, settings::kWarmLastEpoch, py::int_(-1))}});
}

// The linear ramp over `steps` scheduler steps, then `base` from its start.
py::object chain_warmup(py::handle optimizer, py::handle base, py::handle warmup_config,
                        py::handle steps) {
  // LinearLR scales each group's rate from start_factor to end_factor over total_iters steps; with
  // the defaults 0.1 and 1.0 it ramps from a tenth of the base rate to the full rate.
  py::object ramp = common::call(
      sched("LinearLR"), py::make_tuple(optimizer),
      {{"start_factor",
        settings::get(warmup_config, settings::kWarmupStartFactor, py::float_(0.1))},
       {"end_factor", settings::get(warmup_config, settings::kWarmupEndFactor, py::float_(1.0))},
       {"total_iters", py::reinterpret_borrow<py::object>(steps)}});
  // SequentialLR switches from the ramp to base at the single milestone equal to the ramp length,
  // so base begins its own schedule at that step rather than partway through.
  py::list schedulers, milestones;
  schedulers.append(ramp);
  schedulers.append(base);
  milestones.append(steps);
  return common::call(sched("SequentialLR"), py::make_tuple(optimizer),
                      {{"schedulers", schedulers}, {"milestones", milestones}});
}

// A missing warm-up section reads as an empty dict, so warmup_enabled falls back to its default of
// false instead of failing.
py::object warmup_section(const py::dict& config) {
  return settings::get(config, settings::kWarmup, py::dict());
}

bool warmup_enabled(const py::dict& config) {
  return settings::on(
      settings::get(warmup_section(config), settings::kWarmupEnabled, py::bool_(false)));
}

// epochs * steps per epoch, as many scheduler steps as it prints.
py::object warmup_steps(py::handle warmup_config, const py::object& per_epoch) {
  // Multiplies with Python arithmetic, so an integer epoch count stays an int and a float one
  // yields a float that duration_steps must find whole: the default 5 epochs at 25 steps per epoch
  // gives 125.
  py::object epochs = settings::get(warmup_config, settings::kWarmupEpochs, py::int_(5));
  return duration_steps(settings::kWarmupEpochs, epochs, epochs * per_epoch, per_epoch);
}

// The warm-up lasts as many scheduler steps as it prints: the trainers step
// the scheduler once per optimizer step, not once per batch.
py::object with_warmup(py::handle optimizer, py::handle base, const py::dict& config,
                       const py::object& per_epoch) {
  // Read with item rather than get; callers reach this only when warmup_enabled found the section
  // switched on.
  py::object warmup_config = settings::item(config, settings::kWarmup);
  py::object epochs = settings::get(warmup_config, settings::kWarmupEpochs, py::int_(5));
  // The step count is computed and validated before anything is printed for this section.
  py::object steps = warmup_steps(warmup_config, per_epoch);
  say("├── Warmup Settings:");
  say("│   ├── Duration: ", epochs, " epochs (", steps, " steps)");
  say("│   ├── Start Factor: ",
      settings::get(warmup_config, settings::kWarmupStartFactor, py::float_(0.1)));
  say("│   └── End Factor: ",
      settings::get(warmup_config, settings::kWarmupEndFactor, py::float_(1.0)));
  return chain_warmup(optimizer, base, warmup_config, steps);
}

// ---- the settings, before anything is printed ---------------------------------

struct ScheduleKind {
  // Matched against the lower-cased scheduler name in check_scheduler_config.
  const char* name;  // the lower-cased setting, also its sub-dictionary
  Id section;
  // Every setting of the kind's section that check_given validates.
  std::vector<Id> keys;
  Id duration;  // its length in epochs; kCount for none
};

// Used only by check_scheduler_config; create_scheduler dispatches on the same three names by its
// own comparisons.
const ScheduleKind kKinds[] = {
    {"reduce_lr",
     settings::kReduceLr,
     {settings::kPlateauMode, settings::kPlateauFactor, settings::kPlateauPatience,
      settings::kPlateauThreshold, settings::kPlateauThresholdMode, settings::kPlateauCooldown,
      settings::kPlateauMinLr, settings::kPlateauEps},
     settings::kCount},
    {"cosine",
     settings::kCosine,
     {settings::kCosineTMax, settings::kCosineEtaMin, settings::kCosineLastEpoch},
     settings::kCosineTMax},
    {"cosine_warm",
     settings::kCosineWarm,
     {settings::kWarmT0, settings::kWarmTMult, settings::kWarmEtaMin, settings::kWarmLastEpoch},
     settings::kWarmT0},
};

// The warm-up's values, and those of the named kind's section when it is
// there, durations as steps included; a missing section or key still fails
// where it is read.
void check_scheduler_config(const py::dict& config, py::handle name, py::handle loader,
                            py::handle acc) {
  // The enabled flag is checked even when the warm-up is off, and its remaining values only when
  // it is on.
  py::object warmup = warmup_section(config);
  settings::check_given(warmup, {settings::kWarmupEnabled});
  if (warmup_enabled(config))
    settings::check_given(warmup, {settings::kWarmupEpochs, settings::kWarmupStartFactor,
                                   settings::kWarmupEndFactor});
  for (const ScheduleKind& kind : kKinds) {
    // Only the entry matching the requested name is checked, and only when its section is present;
    // otherwise the failure surfaces where create_scheduler reads the section.
    if (!equals(name, kind.name) || !settings::given(config, kind.section)) continue;
    py::object section = settings::item(config, kind.section);
    settings::check_given(section, kind.keys);
    // The plateau kind has no duration in epochs and cannot take a warm-up, so neither step
    // conversion applies to it.
    if (kind.duration == settings::kCount) continue;
    if (settings::given(section, kind.duration))
      cosine_steps(kind.duration, settings::item(section, kind.duration), loader, acc);
    // The warm-up's steps are checked here only for cosine kinds whose section is present, before
    // any of the tree is printed.
    if (warmup_enabled(config)) warmup_steps(warmup, steps_per_epoch(loader, acc));
  }
}

std::vector<Param> create_scheduler_params() {
  return {arg("optimizer"), arg("scheduler_config").annotated("dict"), arg("train_loader"),
          arg("gradient_accumulation_steps", py::int_(1)).annotated("int")};
}
py::object create_scheduler(py::handle optimizer, py::dict config, py::handle loader,
                            py::int_ acc_arg) {
  // Lower-casing lets "Cosine" or "COSINE" select the same kind; the tree prints the name
  // upper-cased.
  py::object name = settings::item(config, settings::kSchedulerName).attr("lower")();
  // Validated before per_epoch is computed, so a negative accumulation count is refused before the
  // floor division runs.
  const py::int_ acc = accumulation(acc_arg);
  py::object per_epoch = steps_per_epoch(loader, acc);
  // All validation runs before the header is printed, so a bad value fails without a half-printed
  // tree.
  check_scheduler_config(config, name, loader, acc);
  say("\n📈 Configuring Learning Rate Scheduler:");
  say("├── Type: ", name.attr("upper")());
  // The plateau branch returns early: a warm-up chained through SequentialLR is refused for it
  // after the Type line has been printed.
  if (equals(name, "reduce_lr")) {
    if (warmup_enabled(config))
      common::raise(PyExc_ValueError,
                    "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either "
                    "disable warmup or use a different scheduler (cosine, cosine_warm).");
    return build_plateau(optimizer, settings::item(config, settings::kReduceLr));
  }
  py::object base;
  if (equals(name, "cosine")) {
    base = build_cosine(optimizer, settings::item(config, settings::kCosine), loader, acc);
  } else if (equals(name, "cosine_warm")) {
    base = build_cosine_warm(optimizer, settings::item(config, settings::kCosineWarm), loader, acc);
  } else {
    common::raise_text(PyExc_ValueError, "Unsupported scheduler: ", name,
                       ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']");
  }
  // The warm-up wraps the built cosine scheduler and prints its own settings under the same tree.
  if (warmup_enabled(config)) return with_warmup(optimizer, base, config, per_epoch);
  say("└── Warmup: Disabled");
  return base;
}

std::vector<Param> create_warmup_scheduler_params() {
  return {arg("optimizer"), arg("base_scheduler"), arg("warmup_config").annotated("dict"),
          arg("train_loader")};
}
py::object create_warmup_scheduler(py::handle optimizer, py::handle base_scheduler,
                                   py::dict warmup_config, py::handle train_loader) {
  // Only the two factors are checked here; the epoch count is validated as a duration by
  // warmup_steps. The enabled flag is not consulted.
  settings::check_given(warmup_config, {settings::kWarmupStartFactor, settings::kWarmupEndFactor});
  // Steps per epoch are the raw batch count with no accumulation, so 5 epochs over 40 batches make
  // a 200-step ramp, unlike create_scheduler's warm-up.
  py::object steps = warmup_steps(warmup_config, length(train_loader));
  return chain_warmup(optimizer, base_scheduler, warmup_config, steps);
}

// ---- the schedule plot ---------------------------------------------------

// Copies of what the simulation changes, put back before drawing.
struct SavedState {
  // Selects how scheduler is held: a copy of the attribute dict for the plateau kind, otherwise a
  // copy of its state_dict.
  bool plateau;
  py::object scheduler;
  py::object optimizer;
};

// The plateau scheduler's attributes, copied with its optimizer kept by
// reference so the restored scheduler still drives the caller's optimizer.
py::object copy_attributes(py::handle scheduler, py::handle optimizer) {
  // Pre-seeding deepcopy's memo with id(optimizer) mapped to the optimizer makes every reference
  // to it copy as the same object instead of a clone.
  py::dict memo;
  memo[common::builtins_attr("id")(optimizer)] = optimizer;
  return global("copy").attr("deepcopy")(scheduler.attr("__dict__"), memo);
}

SavedState save(py::handle scheduler, bool plateau) {
  py::object deepcopy = global("copy").attr("deepcopy");
  SavedState s{plateau, py::object(), py::object()};
  // The plateau scheduler is saved from its attribute dict; the other kinds go through state_dict.
  s.scheduler = plateau ? copy_attributes(scheduler, scheduler.attr("optimizer"))
                        : deepcopy(scheduler.attr("state_dict")());
  // The optimizer's state is deep-copied so that the simulated steps cannot change the saved
  // values.
  s.optimizer = deepcopy(scheduler.attr("optimizer").attr("state_dict")());
  return s;
}

void restore(py::handle scheduler, const SavedState& s) {
  // The optimizer is restored first, then the scheduler.
  scheduler.attr("optimizer").attr("load_state_dict")(s.optimizer);
  if (!s.plateau) {
    scheduler.attr("load_state_dict")(s.scheduler);
    return;
  }
  // attributes that the simulation added go as well
  py::dict attrs = scheduler.attr("__dict__");
  // Keys are snapshotted into a list before any are deleted, since a dict cannot change size while
  // being iterated; a failed deletion is turned into a C++ exception.
  for (py::handle key : py::list(attrs.attr("keys")()))
    if (!s.scheduler.contains(key) && PyDict_DelItem(attrs.ptr(), key.ptr()) < 0) common::rethrow();
  // Then every saved attribute is written back over the current values.
  attrs.attr("update")(s.scheduler);
}

// Appends the current rate of each plotted group `times` times.
void record(py::handle optimizer, std::vector<py::list>& lrs, long long times) {
  // Only the first lrs.size() groups are read, matching the number plotted.
  py::object groups = optimizer.attr("param_groups");
  for (size_t idx = 0; idx < lrs.size(); ++idx) {
    py::object lr = groups[py::int_(idx)]["lr"];
    // The same rate object is appended times times, so one plateau epoch gives one point per
    // batch.
    for (long long t = 0; t < times; ++t) lrs[idx].append(lr);
  }
}

void check_signals() {
  // Lets a pending Ctrl-C interrupt a long simulation: a handler that raises leaves an error set,
  // which is rethrown.
  if (PyErr_CheckSignals() != 0) common::rethrow();
}

// One plateau step per epoch on a metric that improves every patience + 1
// epochs (0.0) and stalls in between (1.0).
py::object simulate_plateau(py::handle scheduler, const py::int_& epochs, py::handle loader,
                            std::vector<py::list>& lrs) {
  // Points are recorded per batch and ignore gradient accumulation, so the x values cover epochs *
  // batches points.
  const py::int_ batches = length(loader);
  const long long n = epochs.cast<long long>(), per_epoch = batches.cast<long long>();
  for (long long epoch = 0; epoch < n; ++epoch) {
    check_signals();
    record(scheduler.attr("optimizer"), lrs, per_epoch);
    // Patience is reread from the scheduler every epoch. With patience 2 the period is 3: epochs
    // 0, 3 and 6 report 0.0, an improvement, and the epochs between report 1.0, a stall.
    py::object period = py::object(scheduler.attr("patience")) + py::int_(1);
    py::object phase = steal(PyNumber_Remainder(py::int_(epoch).ptr(), period.ptr()));
    // The rate is recorded before the step, so each epoch's points show the rate that was in force
    // during it.
    scheduler.attr("step")(py::float_(truthy(phase) ? 1.0 : 0.0));
  }
  // One x value per recorded point, spread evenly from 0 to epochs.
  return global("np").attr("linspace")(0, epochs, epochs * batches);
}

// Parameters keep their gradients out of the optimizer's reach while `body` runs.
void without_gradients(py::handle optimizer, const std::function<void()>& body) {
  // Only parameters that had a gradient are set aside; those already at None are left alone.
  std::vector<std::pair<py::object, py::object>> aside;
  for (py::handle group : optimizer.attr("param_groups"))
    for (py::handle p : group["params"]) {
      py::object grad = p.attr("grad");
      if (grad.is_none()) continue;
      aside.emplace_back(py::reinterpret_borrow<py::object>(p), grad);
      // A parameter whose grad is None is skipped by torch optimizers' step, so the simulated
      // optimizer steps leave the weights unchanged.
      p.attr("grad") = py::none();
    }
  auto put_back = [&aside] {
    for (auto& [p, grad] : aside) p.attr("grad") = grad;
  };
  // Gradients are put back both when body throws and when it returns.
  try {
    body();
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
}

py::object simulate_steps(py::handle scheduler, const py::int_& epochs, py::handle loader,
                          const py::int_& acc, std::vector<py::list>& lrs) {
  // The same step count create_scheduler uses: epochs * (batches // accumulation), e.g. 75 points
  // for 3 epochs of 100 batches with accumulation 4.
  py::object total = epochs_to_steps(epochs, loader, acc);
  const long long n = total.cast<long long>();
  without_gradients(scheduler.attr("optimizer"), [&] {
    for (long long step = 0; step < n; ++step) {
      check_signals();
      py::object optimizer = scheduler.attr("optimizer");
      // Records before stepping, so the first point is the starting rate and the last is the rate
      // before the final step.
      record(optimizer, lrs, 1);
      // The optimizer is stepped before the scheduler, the order torch expects; the scheduler
      // warns when the order is reversed.
      optimizer.attr("step")();
      scheduler.attr("step")();
    }
  });
  return global("np").attr("linspace")(0, epochs, total);
}

// Indexed by group number modulo 5, so groups from the sixth on reuse the first five colours.
constexpr std::array<const char*, 5> kColors = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                                "#9467bd"};
// The fifth style repeats the first, told apart only by its colour.
constexpr std::array<const char*, 5> kLineStyles = {"-", "--", "-.", ":", "-"};

void draw(const py::object& x, const std::vector<py::list>& lrs) {
  py::object plt = global("plt");
  py::int_ twelve(12);
  // A wide 12 by 4 inch figure, with one line per plotted group.
  common::call(plt.attr("figure"), {{"figsize", py::make_tuple(12, 4)}});
  for (size_t idx = 0; idx < lrs.size(); ++idx)
    common::call(plt.attr("plot"), py::make_tuple(x, lrs[idx]),
                 {{"label", common::text("Group ", py::int_(idx))},
                  {"color", py::str(kColors[idx % 5])},
                  {"linestyle", py::str(kLineStyles[idx % 5])},
                  {"linewidth", py::int_(2)}});
  common::call(plt.attr("xlabel"), py::make_tuple("Epoch"), {{"fontsize", twelve}});
  common::call(plt.attr("ylabel"), py::make_tuple("Learning Rate"), {{"fontsize", twelve}});
  common::call(plt.attr("title"), py::make_tuple("Learning Rate Schedule"),
               {{"fontsize", py::int_(14)}, {"pad", py::int_(20)}});
  common::call(plt.attr("grid"), py::make_tuple(true), {{"alpha", py::float_(0.3)}});
  common::call(plt.attr("legend"),
               {{"bbox_to_anchor", py::make_tuple(1.05, 1)}, {"loc", py::str("upper left")}});
  // A logarithmic rate axis, so rates must be positive to appear.
  plt.attr("yscale")("log");
  // A second x axis along the top, spanning 0 to the number of recorded points and labelled as
  // steps; for the plateau kind these are batches.
  py::object top = plt.attr("gca")().attr("twiny")();
  top.attr("set_xlim")(0, py::len(x));
  common::call(top.attr("set_xlabel"), py::make_tuple("Steps"), {{"fontsize", twelve}});
  plt.attr("tight_layout")();
  plt.attr("show")();
}

std::vector<Param> plot_lr_schedule_params() {
  return {arg("scheduler"), arg("num_epochs").annotated("int"), arg("train_loader"),
          arg("gradient_accumulation_steps", py::int_(1)).annotated("int"),
          arg("max_groups", py::int_(5)).annotated("int")};
}
py::object plot_lr_schedule(py::handle scheduler, py::int_ epochs, py::handle loader, py::int_ acc,
                            py::int_ max_groups) {
  // The plateau kind is simulated by epochs with a fake metric; every other scheduler by optimizer
  // steps.
  const bool plateau = py::isinstance(scheduler, sched("ReduceLROnPlateau"));
  // Saved before any step so that restore can undo the simulation.
  const SavedState saved = save(scheduler, plateau);
  py::list initial_lr;
  for (py::handle group : scheduler.attr("optimizer").attr("param_groups"))
    initial_lr.append(group["lr"]);
  const py::int_ num_groups(initial_lr.size());
  // At most max_groups series; a negative max_groups is clamped to zero below, which plots no
  // lines.
  const long long shown = std::min(max_groups.cast<long long>(), num_groups.cast<long long>());
  if (num_groups.cast<long long>() > max_groups.cast<long long>())
    say("Warning: Only showing ", max_groups, " out of ", num_groups,
        " parameter groups for clarity");
  // One list of rates for each plotted group.
  std::vector<py::list> lrs(static_cast<size_t>(std::max(shown, 0LL)));
  py::object x = plateau ? simulate_plateau(scheduler, epochs, loader, lrs)
                         : simulate_steps(scheduler, epochs, loader, acc, lrs);
  // The scheduler and optimizer are put back before the plot is drawn, so the caller resumes from
  // the state it passed in.
  restore(scheduler, saved);
  draw(x, lrs);
  return py::none();
}

std::vector<Param> epochs_to_steps_params() {
  // The returns annotation marks the exposed function as returning an int.
  return {arg("epochs").annotated("int"), arg("train_loader"),
          arg("gradient_accumulation_steps", py::int_(1)).annotated("int"), common::returns("int")};
}

}  // namespace

PYBIND11_MODULE(hestmoor, m) {
  m.doc() = "Learning-rate scheduler factory and schedule plot.";
  common::import_into(m, "typing", {"Dict", "Any", "Optional"});
  // These module attributes are what the global lookups read: lr_scheduler, plt, np and copy.
  m.attr("torch") = py::module_::import("torch");
  m.attr("lr_scheduler") = py::module_::import("torch.optim").attr("lr_scheduler");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("np") = py::module_::import("numpy");
  m.attr("copy") = py::module_::import("copy");

  // Exposed under an underscore name, with the formula it computes as its docstring.
  common::def_function(m, "_epochs_to_steps", epochs_to_steps_params(), epochs_to_steps,
                       "epochs * (len(train_loader) // gradient_accumulation_steps)");
  common::def_function(m, "create_scheduler", create_scheduler_params(), create_scheduler,
                       "Plateau, cosine or cosine-with-restarts scheduler, the cosine kinds with\n"
                       "an optional linear warm-up. Prints the settings as a tree.");
  common::def_function(m, "create_warmup_scheduler", create_warmup_scheduler_params(),
                       create_warmup_scheduler,
                       "SequentialLR: a LinearLR ramp over len(train_loader) * epochs steps,\n"
                       "then base_scheduler.");
  common::def_function(m, "plot_lr_schedule", plot_lr_schedule_params(), plot_lr_schedule,
                       "Simulates the schedule, restores the scheduler and optimizer, and shows\n"
                       "the learning rate of each parameter group (at most max_groups).");
}
