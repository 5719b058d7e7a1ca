// Every setting the toolkit reads from a dictionary, with its kind and its
// range, in one table (kTable below); readers take values through it
// (settings::item, settings::get, settings::check), so nothing is read
// unchecked. A value of a kind that is not listed raises TypeError, one
// outside its range ValueError, each naming the key, the value and what is
// expected ("cosine.T_max must be a finite number of epochs above 0, got -1").
//
// Settings are plain values, as YAML and JSON give them and as a checkpoint
// stores a run's configuration: a switch is a bool (or the int 0 or 1), a
// number an int or a float, an integer an int, text a str, a section a dict.
// Everything else is refused, subclasses included: a bool as a number, NumPy
// scalars and arrays, tensors, complex numbers, Fraction, Decimal.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "binding/pyutil.h"

namespace common {
namespace settings {
namespace py = pybind11;

// ---- kinds and ranges -------------------------------------------------------------

enum class Kind : uint8_t {
  kSwitch,    // a bool, or the int 0 or 1
  kNumber,    // an int or a float, finite, within the range
  kInteger,   // an int within 64 bits and the range
  kText,      // a str; one of `choices` when given
  kSection,   // a dict
  kSections,  // a list or tuple of dicts
  kPair,      // a list or tuple of two numbers, each within the range
  kTexts,     // a list or tuple of str
  kIndices,   // a non-empty list or tuple of integers (the reader bounds them)
  kSwitches,  // a list or tuple of switches
  kModel,     // a model with eval(), to() and score() methods
  kAny,       // any value: printed or handed on, never computed with
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// An interval of the real line; NaN lies in none.
struct Range {
  double low = -kInf, high = kInf;
  bool low_open = false, high_open = false;

  constexpr bool holds(double x) const {
    const bool above_low = low_open ? x > low : x >= low;
    const bool below_high = high_open ? x < high : x <= high;
    return above_low && below_high;
  }
};

constexpr Range kAll{};
constexpr Range at_least(double low) { return {low, kInf, false, false}; }
constexpr Range above(double low) { return {low, kInf, true, false}; }
constexpr Range closed(double low, double high) { return {low, high, false, false}; }
constexpr Range right_open(double low, double high) { return {low, high, false, true}; }
constexpr Range left_open(double low, double high) { return {low, high, true, false}; }
constexpr Range open(double low, double high) { return {low, high, true, true}; }

// ---- the table -----------------------------------------------------------------------

// clang-format off
enum Id : uint8_t {
  // speech and text datasets
  kDataset, kRoot, kSubsetSize, kSubset, kNumFeats, kNorm, kSpecaug, kSpecaugConf, kTimeMaskWidth,
  kFreqMaskWidth, kApplyFreqMask, kNumFreqMask, kApplyTimeMask, kNumTimeMask,
  // optimizer factory
  kOptimizerName, kLr, kWeightDecay, kParamGroups, kGroupName, kGroupPatterns, kGroupLr,
  kGroupLayerDecay, kGroupDecayEnabled, kGroupDecayRate, kLayerDecay, kDecayEnabled, kDecayRate,
  kSgd, kSgdMomentum, kSgdNesterov, kSgdDampening, kAdam, kAdamBetas, kAdamEps, kAdamAmsgrad,
  kAdamW, kAdamWBetas, kAdamWEps, kAdamWAmsgrad,
  // scheduler factory
  kSchedulerName, kReduceLr, kPlateauMode, kPlateauFactor, kPlateauPatience, kPlateauThreshold,
  kPlateauThresholdMode, kPlateauCooldown, kPlateauMinLr, kPlateauEps, kCosine, kCosineTMax,
  kCosineEtaMin, kCosineLastEpoch, kCosineWarm, kWarmT0, kWarmTMult, kWarmEtaMin, kWarmLastEpoch,
  kWarmup, kWarmupEnabled, kWarmupEpochs, kWarmupStartFactor, kWarmupEndFactor,
  // run configuration (the trainers)
  kTraining, kUseWandb, kWandbRunId, kWandbProject, kAccumulation, kCpuBfloat16,
  kTextLabelSmoothing, kLoss, kSpeechLabelSmoothing, kCtcWeight, kData, kBatchSize, kDataNumFeats,
  kNumWorkers,
  // a stage of ProgressiveTrainer.progressive_train
  kStageName, kStageEpochs, kEncoderActive, kDecoderActive, kEncoderFreeze, kDecoderFreeze,
  kStageDropout, kStageLabelSmoothing, kDataSubset,
  // ASRTrainer.recognize's recognition settings
  kRecNumBatches, kRecBeamWidth, kRecTemperature, kRecRepeatPenalty, kRecLmWeight, kRecLmModel,
  // LMTrainer.generate's generation settings
  kGenNumSamples, kGenPromptLength, kGenSeed, kGenTemperature, kGenBeamWidth, kGenRepeatPenalty,
  kGenTopK, kGenTopP, kCount,
};
// clang-format on

struct Setting {
  Id id;
  const char* dictionary;  // the dictionary that holds it
  const char* label;       // how messages name it; its key is the last word
  Kind kind;
  Range range;
  const char* expected;           // what messages say is expected
  const char* read;               // where it is read
  bool nullable = false;          // None is taken (it means "absent" or "all")
  const char* choices = nullptr;  // the texts taken, '|' between them
};

constexpr const char* kSwitchText = "true or false (a bool)";
constexpr const char* kRate = "a finite number >= 0";
constexpr const char* kUnit = "a number in [0, 1]";
constexpr const char* kEpochs = "a finite number of epochs above 0";

// clang-format off
inline constexpr Setting kTable[] = {
  {kDataset, "dataset", "dataset", Kind::kSection, kAll, "a dict of the dataset's settings",
   "LMDataset construction"},
  {kRoot, "dataset", "root", Kind::kText, kAll, "the corpus folder as a str",
   "dataset construction"},
  {kSubsetSize, "dataset", "subset_size", Kind::kNumber, kAll,
   "a finite number (a fraction of the files up to 1, a count above 1, 0 or less for all)",
   "dataset construction"},
  {kSubset, "dataset", "subset", Kind::kNumber, kAll,
   "a finite number (a fraction of the files up to 1, a count above 1, 0 or less for all)",
   "dataset construction, when subset_size is absent"},
  {kNumFeats, "dataset", "num_feats", Kind::kInteger, closed(1, 65536),
   "a positive integer number of feature bins (at most 65536)", "ASRDataset construction"},
  {kNorm, "dataset", "norm", Kind::kText, kAll, "'global_mvn', 'cepstral' or 'none'",
   "ASRDataset construction and every item", false, "global_mvn|cepstral|none"},
  {kSpecaug, "dataset", "specaug", Kind::kSwitch, kAll, kSwitchText,
   "ASRDataset construction and every batch"},
  {kSpecaugConf, "dataset", "specaug_conf", Kind::kSection, kAll, "a dict of SpecAugment settings",
   "ASRDataset construction and batches"},
  {kTimeMaskWidth, "dataset", "specaug_conf.time_mask_width_range", Kind::kInteger, at_least(0),
   "an integer mask width, 0 or more", "ASRDataset construction"},
  {kFreqMaskWidth, "dataset", "specaug_conf.freq_mask_width_range", Kind::kInteger, at_least(0),
   "an integer mask width, 0 or more", "ASRDataset construction"},
  {kApplyFreqMask, "dataset", "specaug_conf.apply_freq_mask", Kind::kSwitch, kAll, kSwitchText,
   "ASRDataset construction and masked batches"},
  {kNumFreqMask, "dataset", "specaug_conf.num_freq_mask", Kind::kInteger, closed(0, 1024),
   "an integer number of masks from 0 to 1024", "ASRDataset construction and masked batches"},
  {kApplyTimeMask, "dataset", "specaug_conf.apply_time_mask", Kind::kSwitch, kAll, kSwitchText,
   "ASRDataset construction and masked batches"},
  {kNumTimeMask, "dataset", "specaug_conf.num_time_mask", Kind::kInteger, closed(0, 1024),
   "an integer number of masks from 0 to 1024", "ASRDataset construction and masked batches"},

  {kOptimizerName, "optimizer", "name", Kind::kText, kAll, "'sgd', 'adam' or 'adamw' (a str)",
   "yarrowind"},
  {kLr, "optimizer", "lr", Kind::kNumber, at_least(0), kRate, "yarrowind"},
  {kWeightDecay, "optimizer", "weight_decay", Kind::kNumber, at_least(0), kRate, "yarrowind"},
  {kParamGroups, "optimizer", "param_groups", Kind::kSections, kAll, "a list of group dicts",
   "yarrowind"},
  {kGroupName, "optimizer", "param_groups name", Kind::kAny, kAll, "any value (printed)",
   "yarrowind"},
  {kGroupPatterns, "optimizer", "param_groups patterns", Kind::kTexts, kAll,
   "a list of name patterns (str), such as ['embedding']", "yarrowind"},
  {kGroupLr, "optimizer", "param_groups lr", Kind::kNumber, at_least(0), kRate, "yarrowind"},
  {kGroupLayerDecay, "optimizer", "param_groups layer_decay", Kind::kSection, kAll,
   "a dict (enabled, decay_rate)", "yarrowind"},
  {kGroupDecayEnabled, "optimizer", "param_groups layer_decay.enabled", Kind::kSwitch, kAll,
   kSwitchText, "yarrowind"},
  {kGroupDecayRate, "optimizer", "param_groups layer_decay.decay_rate", Kind::kNumber,
   at_least(0), kRate, "yarrowind"},
  {kLayerDecay, "optimizer", "layer_decay", Kind::kSection, kAll, "a dict (enabled, decay_rate)",
   "yarrowind"},
  {kDecayEnabled, "optimizer", "layer_decay.enabled", Kind::kSwitch, kAll, kSwitchText,
   "yarrowind"},
  {kDecayRate, "optimizer", "layer_decay.decay_rate", Kind::kNumber, at_least(0), kRate,
   "yarrowind"},
  {kSgd, "optimizer", "sgd", Kind::kSection, kAll, "a dict (momentum, nesterov, dampening)",
   "yarrowind, for sgd"},
  {kSgdMomentum, "optimizer", "sgd.momentum", Kind::kNumber, at_least(0), kRate,
   "yarrowind, for sgd"},
  {kSgdNesterov, "optimizer", "sgd.nesterov", Kind::kSwitch, kAll, kSwitchText,
   "yarrowind, for sgd"},
  {kSgdDampening, "optimizer", "sgd.dampening", Kind::kNumber, closed(0, 1), kUnit,
   "yarrowind, for sgd"},
  {kAdam, "optimizer", "adam", Kind::kSection, kAll, "a dict (betas, eps, amsgrad)",
   "yarrowind, for adam"},
  {kAdamBetas, "optimizer", "adam.betas", Kind::kPair, right_open(0, 1),
   "a pair of numbers in [0, 1), such as [0.9, 0.98]", "yarrowind, for adam"},
  {kAdamEps, "optimizer", "adam.eps", Kind::kNumber, at_least(0), kRate, "yarrowind, for adam"},
  {kAdamAmsgrad, "optimizer", "adam.amsgrad", Kind::kSwitch, kAll, kSwitchText,
   "yarrowind, for adam"},
  {kAdamW, "optimizer", "adamw", Kind::kSection, kAll, "a dict (betas, eps, amsgrad)",
   "yarrowind, for adamw"},
  {kAdamWBetas, "optimizer", "adamw.betas", Kind::kPair, right_open(0, 1),
   "a pair of numbers in [0, 1), such as [0.9, 0.98]", "yarrowind, for adamw"},
  {kAdamWEps, "optimizer", "adamw.eps", Kind::kNumber, at_least(0), kRate,
   "yarrowind, for adamw"},
  {kAdamWAmsgrad, "optimizer", "adamw.amsgrad", Kind::kSwitch, kAll, kSwitchText,
   "yarrowind, for adamw"},

  {kSchedulerName, "scheduler", "name", Kind::kText, kAll,
   "'reduce_lr', 'cosine' or 'cosine_warm' (a str)", "create_scheduler"},
  {kReduceLr, "scheduler", "reduce_lr", Kind::kSection, kAll, "a dict of plateau settings",
   "create_scheduler, for reduce_lr"},
  {kPlateauMode, "scheduler", "reduce_lr.mode", Kind::kText, kAll, "'min' or 'max'",
   "create_scheduler, for reduce_lr", false, "min|max"},
  {kPlateauFactor, "scheduler", "reduce_lr.factor", Kind::kNumber, open(0, 1),
   "a number in (0, 1)", "create_scheduler, for reduce_lr"},
  {kPlateauPatience, "scheduler", "reduce_lr.patience", Kind::kInteger, at_least(0),
   "an integer number of epochs, 0 or more", "create_scheduler, for reduce_lr"},
  {kPlateauThreshold, "scheduler", "reduce_lr.threshold", Kind::kNumber, at_least(0), kRate,
   "create_scheduler, for reduce_lr"},
  {kPlateauThresholdMode, "scheduler", "reduce_lr.threshold_mode", Kind::kText, kAll,
   "'rel' or 'abs'", "create_scheduler, for reduce_lr", false, "rel|abs"},
  {kPlateauCooldown, "scheduler", "reduce_lr.cooldown", Kind::kInteger, at_least(0),
   "an integer number of epochs, 0 or more", "create_scheduler, for reduce_lr"},
  {kPlateauMinLr, "scheduler", "reduce_lr.min_lr", Kind::kNumber, at_least(0), kRate,
   "create_scheduler, for reduce_lr"},
  {kPlateauEps, "scheduler", "reduce_lr.eps", Kind::kNumber, at_least(0), kRate,
   "create_scheduler, for reduce_lr"},
  {kCosine, "scheduler", "cosine", Kind::kSection, kAll, "a dict of cosine settings",
   "create_scheduler, for cosine"},
  {kCosineTMax, "scheduler", "cosine.T_max", Kind::kNumber, above(0), kEpochs,
   "create_scheduler, for cosine"},
  {kCosineEtaMin, "scheduler", "cosine.eta_min", Kind::kNumber, at_least(0), kRate,
   "create_scheduler, for cosine"},
  {kCosineLastEpoch, "scheduler", "cosine.last_epoch", Kind::kInteger, closed(-1, -1),
   "-1 (the schedule starts; a checkpoint resumes it)", "create_scheduler, for cosine"},
  {kCosineWarm, "scheduler", "cosine_warm", Kind::kSection, kAll,
   "a dict of warm-restart settings", "create_scheduler, for cosine_warm"},
  {kWarmT0, "scheduler", "cosine_warm.T_0", Kind::kNumber, above(0), kEpochs,
   "create_scheduler, for cosine_warm"},
  {kWarmTMult, "scheduler", "cosine_warm.T_mult", Kind::kInteger, at_least(1),
   "an integer of at least 1", "create_scheduler, for cosine_warm"},
  {kWarmEtaMin, "scheduler", "cosine_warm.eta_min", Kind::kNumber, at_least(0), kRate,
   "create_scheduler, for cosine_warm"},
  {kWarmLastEpoch, "scheduler", "cosine_warm.last_epoch", Kind::kInteger, closed(-1, -1),
   "-1 (the schedule starts; a checkpoint resumes it)", "create_scheduler, for cosine_warm"},
  {kWarmup, "scheduler", "warmup", Kind::kSection, kAll, "a dict of warm-up settings",
   "create_scheduler"},
  {kWarmupEnabled, "scheduler", "warmup.enabled", Kind::kSwitch, kAll, kSwitchText,
   "create_scheduler"},
  {kWarmupEpochs, "scheduler", "warmup.epochs", Kind::kNumber, above(0), kEpochs,
   "create_scheduler and create_warmup_scheduler, with the warm-up on"},
  {kWarmupStartFactor, "scheduler", "warmup.start_factor", Kind::kNumber, left_open(0, 1),
   "a number in (0, 1]", "create_scheduler and create_warmup_scheduler, with the warm-up on"},
  {kWarmupEndFactor, "scheduler", "warmup.end_factor", Kind::kNumber, closed(0, 1), kUnit,
   "create_scheduler and create_warmup_scheduler, with the warm-up on"},

  {kTraining, "run", "training", Kind::kSection, kAll, "a dict of training settings",
   "trainer construction"},
  {kUseWandb, "run", "training.use_wandb", Kind::kSwitch, kAll, kSwitchText,
   "trainer construction"},
  {kWandbRunId, "run", "training.wandb_run_id", Kind::kText, kAll, "a run id (a str) or None",
   "trainer construction", true},
  {kWandbProject, "run", "training.wandb_project", Kind::kText, kAll, "a project name (a str)",
   "trainer construction"},
  {kAccumulation, "run", "training.gradient_accumulation_steps", Kind::kInteger, at_least(0),
   "a positive integer", "trainer construction and every training batch (0: ZeroDivisionError)"},
  {kCpuBfloat16, "run", "training.cpu_bfloat16", Kind::kSwitch, kAll, kSwitchText,
   "trainer construction and every training batch"},
  {kTextLabelSmoothing, "run", "training.label_smoothing", Kind::kNumber, closed(0, 1), kUnit,
   "LMTrainer construction"},
  {kLoss, "run", "loss", Kind::kSection, kAll, "a dict of loss settings",
   "ASRTrainer construction"},
  {kSpeechLabelSmoothing, "run", "loss.label_smoothing", Kind::kNumber, closed(0, 1), kUnit,
   "ASRTrainer construction, ProgressiveTrainer.train"},
  {kCtcWeight, "run", "loss.ctc_weight", Kind::kNumber, kAll, "a finite number",
   "ASRTrainer construction"},
  {kData, "run", "data", Kind::kSection, kAll, "a dict of data settings",
   "trainer construction"},
  {kBatchSize, "run", "data.batch_size", Kind::kInteger, closed(1, 65536),
   "a positive integer (at most 65536)",
   "trainer construction (model summary), ProgressiveTrainer's subset loaders"},
  {kDataNumFeats, "run", "data.num_feats", Kind::kInteger, closed(1, 65536),
   "a positive integer number of feature bins (at most 65536)",
   "trainer construction (model summary)"},
  {kNumWorkers, "run", "data.NUM_WORKERS", Kind::kInteger, closed(0, 1024),
   "an integer number of loader workers from 0 to 1024", "ProgressiveTrainer's subset loaders"},

  {kStageName, "stage", "name", Kind::kAny, kAll, "the stage's title (any value)",
   "progressive_train"},
  {kStageEpochs, "stage", "epochs", Kind::kInteger, at_least(1),
   "a positive integer number of epochs", "progressive_train"},
  {kEncoderActive, "stage", "encoder_active_layers", Kind::kIndices, kAll,
   "a non-empty list of integer layer indices", "progressive_train"},
  {kDecoderActive, "stage", "decoder_active_layers", Kind::kIndices, kAll,
   "a non-empty list of integer layer indices", "progressive_train"},
  {kEncoderFreeze, "stage", "encoder_freeze", Kind::kSwitches, kAll,
   "a list of true/false flags", "progressive_train"},
  {kDecoderFreeze, "stage", "decoder_freeze", Kind::kSwitches, kAll,
   "a list of true/false flags", "progressive_train"},
  {kStageDropout, "stage", "dropout", Kind::kNumber, closed(0, 1), kUnit, "progressive_train"},
  {kStageLabelSmoothing, "stage", "label_smoothing", Kind::kNumber, closed(0, 1), kUnit,
   "progressive_train"},
  {kDataSubset, "stage", "data_subset", Kind::kNumber, left_open(0, 1), "a fraction in (0, 1]",
   "progressive_train, get_subset_dataloader"},

  {kRecNumBatches, "recognition", "recognition num_batches", Kind::kInteger, kAll,
   "an integer number of batches (1 or less: one batch), or None for all", "recognize", true},
  {kRecBeamWidth, "recognition", "recognition beam_width", Kind::kInteger, closed(-kInf, 1024),
   "an integer number of beams up to 1024 (1 or less: greedy search)", "recognize"},
  {kRecTemperature, "recognition", "recognition temperature", Kind::kNumber, above(0),
   "a finite number above 0", "recognize"},
  {kRecRepeatPenalty, "recognition", "recognition repeat_penalty", Kind::kNumber, above(0),
   "a finite number above 0", "recognize, beam search"},
  {kRecLmWeight, "recognition", "recognition lm_weight", Kind::kNumber, kAll, "a finite number",
   "recognize, with a language model"},
  {kRecLmModel, "recognition", "recognition lm_model", Kind::kModel, kAll,
   "a language model (with eval(), to() and score()) or None", "recognize", true},

  {kGenNumSamples, "generation", "generation num_samples", Kind::kInteger, at_least(1),
   "an integer number of prompts of at least 1", "generate"},
  {kGenPromptLength, "generation", "generation prompt_length", Kind::kInteger, at_least(1),
   "an integer length of at least 1 (the start token)", "generate"},
  {kGenSeed, "generation", "generation seed", Kind::kInteger, kAll, "an integer seed",
   "generate"},
  {kGenTemperature, "generation", "generation temperature", Kind::kNumber, above(0),
   "a finite number above 0", "generate"},
  {kGenBeamWidth, "generation", "generation beam_width", Kind::kInteger, closed(-kInf, 1024),
   "an integer number of beams up to 1024 (1 or less: no beam search)", "generate"},
  {kGenRepeatPenalty, "generation", "generation repeat_penalty", Kind::kNumber, above(0),
   "a finite number above 0", "generate, greedy and beam search"},
  {kGenTopK, "generation", "generation top_k", Kind::kInteger, at_least(0),
   "an integer of at least 0 (0: no top-k cut)", "generate"},
  {kGenTopP, "generation", "generation top_p", Kind::kNumber, closed(0, 1), kUnit, "generate"},
};
// clang-format on

constexpr bool table_in_order() {
  if (sizeof(kTable) / sizeof(kTable[0]) != kCount) return false;
  for (size_t i = 0; i < kCount; ++i)
    if (kTable[i].id != i) return false;
  return true;
}
static_assert(table_in_order(), "kTable lists every Id once, in the order of the enum");

constexpr const Setting& rule(Id id) { return kTable[id]; }

// The setting's key in its dictionary: the label's last word.
inline std::string key_of(const Setting& s) {
  const std::string label = s.label;
  const size_t cut = label.find_last_of(". ");
  return cut == std::string::npos ? label : label.substr(cut + 1);
}

// ---- refusing -----------------------------------------------------------------------

constexpr const char* kPast64Bits = " (an integer past 64 bits)";

[[noreturn]] inline void refuse(PyObject* kind, const std::string& key, const std::string& expected,
                                py::handle value, const std::string& note = "") {
  std::string got = py::str(py::repr(value));
  if (kind == PyExc_TypeError) got = std::string(type_name(value)) + " " + got;
  std::string msg = key + " must be " + expected + ", got " + got + note;
  // YAML 1.1 reads 1e-3 (no dot) as a string
  if (PyUnicode_Check(value.ptr()) && kind == PyExc_TypeError) {
    PyObject* f = PyFloat_FromString(value.ptr());
    if (!f) PyErr_Clear();
    Py_XDECREF(f);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    const bool exponent = PyUnicode_FindChar(value.ptr(), 'e', 0, n, 1) >= 0 ||
                          PyUnicode_FindChar(value.ptr(), 'E', 0, n, 1) >= 0;
    if (f && exponent)
      msg += " (YAML reads an exponent without a dot and a sign as text: write 1.0e-3, not 1e-3)";
  }
  raise(kind, msg);
}

// ---- the kinds ----------------------------------------------------------------------

namespace detail {

inline bool is_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }
inline bool is_sequence(py::handle v) {
  return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr());
}

// An int as int64; false past 64 bits.
inline bool int64_of(py::handle v, int64_t* out) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) rethrow();
  *out = n;
  return overflow == 0;
}

// What a label, its expectation and the refused value make, for one setting.
struct Refusal {
  const std::string& label;
  const Setting& s;
  bool ranged;  // false: the kind alone (another check owns the range)
  [[noreturn]] void kind(py::handle whole) const {
    refuse(PyExc_TypeError, label, s.expected, whole);
  }
  [[noreturn]] void value(py::handle whole, const char* note = "") const {
    refuse(PyExc_ValueError, label, s.expected, whole, note);
  }
};

// A switch; ints other than 0 and 1 are outside the range.
inline void check_switch(py::handle v, py::handle whole, const Refusal& r) {
  if (PyBool_Check(v.ptr())) return;
  if (!is_int(v)) r.kind(whole);
  int64_t n = 0;
  if (!int64_of(v, &n) || (n != 0 && n != 1)) r.value(whole);
}

inline double check_number(py::handle v, py::handle whole, const Refusal& r) {
  double x = 0.0;
  if (PyFloat_CheckExact(v.ptr())) {
    x = PyFloat_AS_DOUBLE(v.ptr());
  } else if (is_int(v)) {
    int64_t n = 0;
    // torch cannot take such an int where it takes a float ("Overflow when unpacking long")
    if (!int64_of(v, &n)) r.value(whole, kPast64Bits);
    x = static_cast<double>(n);
  } else {
    r.kind(whole);
  }
  if (r.ranged && (!std::isfinite(x) || !r.s.range.holds(x))) r.value(whole);
  return x;
}

inline int64_t check_integer(py::handle v, py::handle whole, const Refusal& r) {
  if (!is_int(v)) r.kind(whole);
  int64_t n = 0;
  if (!int64_of(v, &n)) r.value(whole, kPast64Bits);
  if (r.ranged && !r.s.range.holds(static_cast<double>(n))) r.value(whole);
  return n;
}

// One of the '|'-separated texts of `choices`, compared as the interpreter compares str.
inline bool one_of(py::handle v, const char* choices) {
  for (const char* p = choices;;) {
    const char* end = std::strchr(p, '|');
    const std::string choice = end ? std::string(p, end) : std::string(p);
    if (PyUnicode_CompareWithASCIIString(v.ptr(), choice.c_str()) == 0) return true;
    if (!end) return false;
    p = end + 1;
  }
}

inline void check_text(py::handle v, const Refusal& r) {
  if (!PyUnicode_CheckExact(v.ptr())) r.kind(v);
  if (r.s.choices && !one_of(v, r.s.choices)) r.value(v);
}

// Each item of a list or tuple by `item`; `non_empty` refuses an empty one.
template <class Item>
void check_items(py::handle v, const Refusal& r, bool non_empty, Item&& item) {
  if (!is_sequence(v)) r.kind(v);
  const py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(v));
  for (py::handle each : items) item(each);
  if (non_empty && items.empty()) r.value(v);
}

inline void check_pair(py::handle v, const Refusal& r) {
  check_items(v, r, false, [&](py::handle b) { check_number(b, v, r); });
  if (py::len(v) != 2) r.value(v);
}

// A language model as recognition drives it: eval(), to(device) and score(prefixes).
inline bool is_scoring_model(py::handle v) {
  for (const char* name : {"eval", "to", "score"})
    if (!PyCallable_Check(py::getattr(v, name, py::none()).ptr())) return false;
  return true;
}

}  // namespace detail

// v as setting `id` takes it, named `label`; returns v itself, so what is
// handed on is exactly what was given. With `ranged` false only the kind is
// checked (and an int past 64 bits refused), where the callee checks the
// range with messages of its own.
inline py::object check(Id id, py::handle v, const std::string& label, bool ranged = true) {
  const Setting& s = rule(id);
  const detail::Refusal r{label, s, ranged};
  if (v.is_none() && s.nullable) return py::none();
  switch (s.kind) {
    case Kind::kSwitch: detail::check_switch(v, v, r); break;
    case Kind::kNumber: detail::check_number(v, v, r); break;
    case Kind::kInteger: detail::check_integer(v, v, r); break;
    case Kind::kText: detail::check_text(v, r); break;
    case Kind::kSection:
      if (!PyDict_CheckExact(v.ptr())) r.kind(v);
      break;
    case Kind::kSections:
      detail::check_items(v, r, false, [&](py::handle d) {
        if (!PyDict_CheckExact(d.ptr())) r.kind(v);
      });
      break;
    case Kind::kPair: detail::check_pair(v, r); break;
    case Kind::kTexts:
      detail::check_items(v, r, false, [&](py::handle t) {
        if (!PyUnicode_CheckExact(t.ptr())) r.kind(v);
      });
      break;
    case Kind::kIndices:
      detail::check_items(v, r, true, [&](py::handle i) {
        if (!detail::is_int(i)) r.kind(v);
        int64_t n = 0;
        if (!detail::int64_of(i, &n)) r.value(v, kPast64Bits);
      });
      break;
    case Kind::kSwitches:
      detail::check_items(v, r, false, [&](py::handle f) { detail::check_switch(f, v, r); });
      break;
    case Kind::kModel:
      if (!detail::is_scoring_model(v)) r.kind(v);
      break;
    case Kind::kAny: break;
  }
  return py::reinterpret_borrow<py::object>(v);
}

inline py::object check(Id id, py::handle v) { return check(id, v, rule(id).label); }

// dict[key], checked; a missing key raises the dictionary's KeyError.
inline py::object item(py::handle dict, Id id) {
  return check(id, common::item(dict, key_of(rule(id)).c_str()));
}

// dict.get(key, fallback), checked.
inline py::object get(py::handle dict, Id id, py::object fallback) {
  return check(id, common::get(dict, key_of(rule(id)).c_str(), std::move(fallback)));
}

// Whether `dict` (any mapping) holds the setting's key.
inline bool given(py::handle dict, Id id) { return contains(dict, py::str(key_of(rule(id)))); }

// Those of `ids` that `dict` holds, checked; the missing ones fail where they are read.
template <class Ids>
void check_given(py::handle dict, const Ids& ids) {
  for (Id id : ids)
    if (given(dict, id)) item(dict, id);
}
inline void check_given(py::handle dict, std::initializer_list<Id> ids) {
  check_given<std::initializer_list<Id>>(dict, ids);
}

// A checked switch's value.
inline bool on(py::handle v) { return truthy(v); }

// A checked number's value as a double.
inline double value(py::handle v) {
  const double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) rethrow();
  return x;
}

// A checked integer's value.
inline int64_t integer(py::handle v) { return index_of(v); }

// The batches per optimizer step, at the window test: 0 fails as the modulo
// by zero it stands for.
[[noreturn]] inline void zero_accumulation() {
  raise(PyExc_ZeroDivisionError,
        "integer modulo by zero: training.gradient_accumulation_steps is 0; it must be a "
        "positive integer");
}

}  // namespace settings
}  // namespace common

namespace settings = common::settings;
