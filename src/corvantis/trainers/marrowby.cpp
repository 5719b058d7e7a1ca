// Speech-recognition trainers. ASRTrainer trains an encoder-decoder speech
// model on cross-entropy plus weighted CTC under float16 autocast with
// gradient accumulation, recognises speech by greedy or beam search with
// optional language-model fusion, scores it by word and character error
// rates and evaluates named recognition settings. ProgressiveTrainer trains
// in stages over chosen layers, frozen layers and random subsets of the data.
//
// The loops run here; the model, the criteria, the optimizer, the scaler,
// the scheduler and the progress bars are called through Python, each looked
// up on the trainer at every use so that replacing one between batches,
// epochs or stages takes effect at once.
#include <torch/extension.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/bind.h"
#include "binding/class_builder.h"
#include "binding/compat.h"
#include "binding/native_function.h"
#include "binding/nnmodule.h"
#include "binding/pyutil.h"
#include "binding/settings.h"
#include "binding/text.h"
#include "domain/trainloop.h"

namespace py = pybind11;
namespace nn = common::nn;
using common::add;
using common::arg;
using common::compare;
using common::contains;
using common::div;
using common::mod;
using common::mul;
using common::Param;
using common::say;
using common::steal;
using common::sub;
using common::truthy;
using common::within;
using common::trainloop::accumulation_steps;
using common::trainloop::window_ends;

namespace {

constexpr const char* kModule = "corvantis.trainers.marrowby";
constexpr common::Globals global{kModule};

// ---- Python operations on values of the caller's ---------------------------

using common::get;
using common::item;

// Python equality, so 0, 0.0 and False all count as zero; used to refuse a chars-per-token ratio
// of zero before dividing by it.
bool is_zero(py::handle v) { return compare(v, py::int_(0), Py_EQ); }

// Formats through the builtin format with a spec such as ".4f", so fixed(1.5, ".4f") gives
// "1.5000"; the progress bar and the epoch metrics show losses this way.
py::str fixed(double v, const char* spec) {
  return common::builtins_attr("format")(py::float_(v), spec);
}

// None passes through unchanged so callers can fall back to text_max_len; any other value goes
// through to_int, which names the argument in its error.
py::object optional_int(py::handle v, const char* name) {
  if (v.is_none()) return py::none();
  return common::to_int(v, name);
}

// The description goes as stderr, where tqdm draws, can take it (it may hold a setting's name).
py::object progress_bar(py::handle total, py::handle desc) {
  // leave=False erases the bar when it is closed, and position 0 keeps the training, recognition
  // and evaluation bars on one line instead of stacking them.
  return common::call(global("tqdm"),
                      {{"total", py::reinterpret_borrow<py::object>(total)},
                       {"dynamic_ncols", py::bool_(true)},
                       {"leave", py::bool_(false)},
                       {"position", py::int_(0)},
                       {"desc", common::stream_safe(desc, common::sys_stream("stderr"))}});
}

// Returns cached CUDA blocks after each batch; the callers drop their references to the batch's
// tensors first so those blocks are free to go.
void empty_cache() { global("torch").attr("cuda").attr("empty_cache")(); }

// type(self).__mro__ after `cls`: super(cls, self).<name>
py::object super_attr(const char* cls, py::handle self, const char* name) {
  // The class is looked up in the module by name at call time, so the call reaches the next class
  // in self's method resolution order.
  return common::builtins_attr("super")(global(cls), self).attr(name);
}

// Padding positions in the targets carry pad_id and are ignored, so they add nothing to the loss.
// The criterion is rebuilt whenever label smoothing changes: at construction, for each stage and
// on the move to full training.
py::object cross_entropy(py::handle self, py::handle label_smoothing) {
  return common::call(global("nn").attr("CrossEntropyLoss"),
                      {{"ignore_index", self.attr("tokenizer").attr("pad_id")},
                       {"label_smoothing", py::reinterpret_borrow<py::object>(label_smoothing)}});
}

// ---- construction --------------------------------------------------------------

// The loss section, checked before the base constructor creates anything.
void check_loss_settings(py::handle config) {
  // Configurations that settings_checkable declines are not checked here.
  if (!common::trainloop::settings_checkable(config)) return;
  // The section must be present, though it may be empty; both its keys are then read with defaults
  // of 0.0.
  if (!settings::given(config, settings::kLoss))
    common::raise(PyExc_KeyError,
                  "loss: an ASRTrainer configuration needs a loss section (label_smoothing, "
                  "ctc_weight; an empty one trains on cross-entropy alone)");
  py::object loss = settings::item(config, settings::kLoss);
  // a negative weight switches the CTC term off; nan and inf have no meaning
  settings::check_given(loss, {settings::kSpeechLabelSmoothing, settings::kCtcWeight});
}

// The constructor takes the base trainer's parameters.
std::vector<Param> init_params() { return common::trainloop::trainer_init_params(); }
py::object init(const py::object& self, py::handle model, py::handle tokenizer, py::handle config,
                py::handle run_name, py::handle config_file, py::handle device) {
  // Both checks run before the base constructor, so a bad model or loss section fails before
  // anything is created or stored on self.
  common::trainloop::check_model_fits(model, tokenizer, config);
  check_loss_settings(config);
  super_attr("ASRTrainer", self, "__init__")(model, tokenizer, config, run_name, config_file,
                                             device);
  // Read back from self.config, the configuration the base constructor stored, not from the
  // argument.
  py::object loss = settings::item(self.attr("config"), settings::kLoss);
  py::object smoothing = settings::get(loss, settings::kSpeechLabelSmoothing, py::float_(0.0));
  self.attr("ce_criterion") = cross_entropy(self, smoothing);
  // ctc_criterion stays None unless the weight is above 0. With a weight of 0 or below, forward()
  // uses cross-entropy alone and never calls it.
  self.attr("ctc_criterion") = py::none();
  py::object weight = settings::get(settings::item(self.attr("config"), settings::kLoss),
                                    settings::kCtcWeight, py::float_(0.0));
  self.attr("ctc_weight") = weight;
  // The CTC blank shares the pad id. zero_infinity turns the infinite loss of an utterance that
  // cannot be aligned into 0, so it adds no gradient instead of making the loss inf.
  if (compare(weight, py::int_(0), Py_GT))
    self.attr("ctc_criterion") = common::call(
        global("nn").attr("CTCLoss"),
        {{"blank", self.attr("tokenizer").attr("pad_id")}, {"zero_infinity", py::bool_(true)}});
  return py::none();
}

// ---- one training epoch ---------------------------------------------------------

// Token-weighted sums of one epoch, as plain numbers.
struct Running {
  // Each sum adds a batch's mean loss times that batch's target-token count. For batches with ce
  // 2.0 over 10 tokens and 1.0 over 30 tokens, ce is 50 and tokens is 40, so the epoch mean is
  // 1.25.
  double ce = 0.0, ctc = 0.0, joint = 0.0;
  double tokens = 0.0;
  // Overwritten by each forward pass, so after the epoch it holds the last batch's maps only.
  py::object attention = py::none();  // the latest batch's maps
};

// The loss terms of one batch.
struct Losses {
  py::object loss;  // the joint loss, as the criteria returned it
  // ctc is left undefined when with_ctc is false; the callers read it only when with_ctc is true.
  at::Tensor ce, ctc;
  bool with_ctc = false;
};

double mean(double sum, double count) {
  // A count of zero goes to no_tokens instead of dividing. show_progress calls this too, so it
  // also applies to the running count after the first batch.
  if (count == 0.0) common::trainloop::no_tokens("the training epoch counted no target token");
  return sum / count;
}

// torch.exp(torch.tensor(x)).item(): in the default floating type.
double perplexity(double x) {
  const auto dtype = c10::typeMetaToScalarType(c10::get_default_dtype());
  // Worked through the default dtype, so in float32 a loss above about 88.7 overflows to inf.
  // perplexity(1.25) is about 3.49.
  return at::exp(at::scalar_tensor(x, at::TensorOptions().dtype(dtype))).item<double>();
}

py::list to_device(py::handle batch, py::handle device) {
  py::list out;
  // None entries stay None, so a batch without golden targets keeps its five positions after the
  // move.
  for (py::handle x : py::iter(batch)) out.append(x.is_none() ? py::none() : x.attr("to")(device));
  return out;
}

// PyTorch's CPU CTC returns a negative loss, not infinity, for an input of 0
// frames. Such an utterance gets one frame that no path can cross instead, so
// its loss is infinite and zero_infinity zeroes it like any other that
// cannot be aligned.
std::pair<py::object, py::object> ctc_inputs(py::object log_probs, py::object lengths) {
  // Anything that is not a pair of tensors, or not shaped as (frames, batch, classes)
  // log-probabilities with one length per utterance, is passed on unchanged.
  if (!nn::is_tensor(log_probs) || !nn::is_tensor(lengths)) return {log_probs, lengths};
  at::Tensor lp = nn::tensor(log_probs), len = nn::tensor(lengths);
  if (lp.dim() != 3 || len.dim() != 1) return {log_probs, lengths};
  const at::Tensor empty = len.eq(0);
  if (!empty.any().item<bool>()) return {log_probs, lengths};
  // With no frames at all there is no frame 0 to mask, so a single frame of zeros is added for
  // every utterance.
  if (lp.size(0) == 0) lp = at::zeros({1, lp.size(1), lp.size(2)}, lp.options());
  at::Tensor first = at::zeros({lp.size(0), 1, 1}, lp.options().dtype(at::kBool));
  first[0] = true;
  // The mask has shape (frames, batch, 1) and is true only at frame 0 of the empty utterances.
  // masked_fill spreads it over every class. For lengths [5, 0], only utterance 1's frame 0
  // becomes -inf, and the lengths become [5, 1].
  const at::Tensor mask = first.logical_and(empty.to(lp.device()).view({1, -1, 1}));
  lp = lp.masked_fill(mask, -std::numeric_limits<double>::infinity());
  return {nn::object(lp), nn::object(len.masked_fill(empty, 1))};
}

// Forward pass and loss terms, under float16 autocast where the device has it
// (bfloat16 on a CPU asked for it).
Losses forward(py::handle self, const std::vector<py::object>& b, py::handle device, Running& run) {
  Losses l;
  // The precision context comes from forward_precision for this device type; everything up to the
  // return runs inside it.
  within(common::trainloop::forward_precision(self, compat::device_type(device)), [&] {
    // The arguments are feats, shifted targets, feature lengths and transcript lengths. The
    // model's three outputs are logits, attention maps, and a mapping that holds the CTC log_probs
    // and lengths.
    auto out = nn::unpack(self.attr("model")(b[0], b[1], b[3], b[4]), 3);
    run.attention = out[1];
    const at::Tensor logits = nn::tensor(out[0]);
    // Logits of shape (B, L, C) become (B*L, C) against the B*L golden tokens, so every position
    // is one classification.
    py::object ce = self.attr("ce_criterion")(nn::object(logits.view({-1, logits.size(-1)})),
                                              nn::object(nn::tensor(b[2]).view(-1)));
    l.ce = nn::tensor(ce);
    py::object weight = self.attr("ctc_weight");
    // The weight is read again for each batch, so a ctc_weight of 0 or below set on the trainer
    // between batches drops the CTC term at once.
    l.with_ctc = compare(weight, py::int_(0), Py_GT);
    if (!l.with_ctc) {
      l.loss = ce;
      return;
    }
    auto [log_probs, lengths] = ctc_inputs(item(out[2], "log_probs"), item(out[2], "lengths"));
    // The CTC target lengths are the transcript lengths b[4], and the input lengths are the
    // encoder's output lengths after ctc_inputs.
    py::object ctc = self.attr("ctc_criterion")(log_probs, b[2], lengths, b[4]);
    l.ctc = nn::tensor(ctc);
    // The joint loss is ce + weight * ctc. It is built from the criteria's own outputs, so it
    // keeps the graph that backward() needs.
    l.loss = add(ce, mul(weight, ctc));
  });
  return l;
}

bool is_plateau(py::handle scheduler) {
  return common::trainloop::is_plateau(global("torch"), scheduler);
}

void close_window(py::handle self) { common::trainloop::close_window(self, global("torch")); }

void show_progress(py::handle self, py::handle bar, const Running& run, int64_t index) {
  const double ce = mean(run.ce, run.tokens);
  const double ctc = mean(run.ctc, run.tokens);
  const double joint = mean(run.joint, run.tokens);
  py::object g = accumulation_steps(self);
  // The position within the accumulation window. With 4 steps, batch index 5 shows "2/4", and
  // index 7 shows "4/4" just after its window closes.
  py::str position = common::text(add(mod(py::int_(index), g), py::int_(1)), "/", g);
  common::call(bar.attr("set_postfix"), {{"ce_loss", fixed(ce, ".4f")},
                                         {"ctc_loss", fixed(ctc, ".4f")},
                                         {"joint_loss", fixed(joint, ".4f")},
                                         {"perplexity", fixed(perplexity(ce), ".4f")},
                                         {"acc_step", position}});
  bar.attr("update")();
}

void train_batch(py::handle self, py::handle batch, int64_t index, Running& run, py::handle bar) {
  py::object device = self.attr("device");
  // feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths
  std::vector<py::object> b = nn::unpack(to_device(batch, device), 5);
  Losses l = forward(self, b, device, run);
  // The number of target tokens is the sum of the transcript lengths, so every running sum weights
  // a batch by its tokens, not by its utterances.
  const double tokens = nn::tensor(b[4]).sum().item().toDouble();
  run.tokens += tokens;
  run.ce += l.ce.item<double>() * tokens;
  if (l.with_ctc) run.ctc += l.ctc.item<double>() * tokens;
  run.joint += nn::tensor(l.loss).item<double>() * tokens;
  // Dividing by the accumulation count makes the gradients summed over a window equal the gradient
  // of the window's mean loss. The scaler multiplies the loss before backward so float16 gradients
  // do not underflow.
  self.attr("scaler").attr("scale")(div(l.loss, accumulation_steps(self))).attr("backward")();
  // index + 1 is the number of batches seen so far. close_window ends the window that this count
  // completes.
  if (window_ends(self, index + 1)) close_window(self);
  show_progress(self, bar, run, index);
  // References to the batch and its loss tensors are dropped before empty_cache, so their memory
  // can actually be returned.
  b.clear();
  l = Losses();
  empty_cache();
}

// (self, dataloader), as both epoch passes take them.
std::vector<Param> epoch_params() { return {arg("self"), arg("dataloader")}; }

py::object train_epoch(const py::object& self, py::handle loader) {
  // Puts the model in training mode, so dropout is active for this pass; recognize switches it
  // back to eval.
  self.attr("model").attr("train")();
  py::object bar = progress_bar(py::int_(py::len(loader)), py::str("[Training ASR]"));
  Running run;
  // Gradients are cleared once before the first batch. After that they are cleared only as windows
  // close, so they build up within a window.
  self.attr("optimizer").attr("zero_grad")();
  int64_t index = 0;
  for (py::handle batch : py::iter(loader)) train_batch(self, batch, index++, run, bar);
  // a last window shorter than the accumulation count
  if (!window_ends(self, static_cast<int64_t>(py::len(loader)))) close_window(self);

  const double ce = mean(run.ce, run.tokens);
  const double ctc = mean(run.ctc, run.tokens);
  const double joint = mean(run.joint, run.tokens);
  // The dataset supplies the average characters per token. Character perplexity is exp(ce /
  // chars), so with ce 1.25 and 4 characters per token it is exp(0.3125), about 1.37.
  py::object chars = loader.attr("dataset").attr("get_avg_chars_per_token")();
  if (is_zero(chars)) common::trainloop::no_chars_per_token();
  py::dict metrics;
  metrics["ce_loss"] = py::float_(ce);
  metrics["ctc_loss"] = py::float_(ctc);
  metrics["joint_loss"] = py::float_(joint);
  metrics["perplexity_token"] = py::float_(perplexity(ce));
  metrics["perplexity_char"] = py::float_(perplexity(common::to_float(div(py::float_(ce), chars))));
  bar.attr("close")();
  // Returns the metrics together with the last batch's attention maps, which run_epoch passes to
  // save_attention.
  return py::make_tuple(metrics, run.attention);
}

// ---- recognition ------------------------------------------------------------------

// What one batch's scoring function holds.
struct ScoreState {
  // The trainer and one batch's encoder output. It is shared with the scoring closure, which keeps
  // it alive as long as the generator holds that closure.
  py::object trainer, config, encoder_output, pad_mask_src;
};

py::object score_step(const ScoreState& s, py::handle x) {
  // The model scores the prefixes x against the batch's encoder output and padding mask.
  py::object logits = s.trainer.attr("model").attr("score")(x, s.encoder_output, s.pad_mask_src);
  // The language model is read from the configuration on every step, not captured when the closure
  // is built.
  py::object lm = settings::get(s.config, settings::kRecLmModel, py::none());
  if (lm.is_none()) return logits;
  // shallow fusion: the language model scores the same prefixes
  return add(logits, mul(lm.attr("score")(x), settings::item(s.config, settings::kRecLmWeight)));
}

py::object scoring_function(const std::shared_ptr<ScoreState>& state) {
  // The lambda holds the shared state by value, so the state outlives recognize_batch for as long
  // as the generator keeps score_fn.
  py::object fn =
      common::bound_function(common::Signature("get_score", {arg("x")}),
                             [state](py::handle x) -> py::object { return score_step(*state, x); });
  // The function is registered under the name get_score with a qualified name in the style of a
  // local function of ASRTrainer.recognize.
  return common::native_function(fn, "get_score", "ASRTrainer.recognize.<locals>.get_score",
                                 kModule);
}

// Used when recognize gets no configuration: greedy search over only the first 5 batches, with no
// language model. This is also what validation runs.
py::dict default_recognition_config() {
  py::dict c;
  c["num_batches"] = py::int_(5);
  c["beam_width"] = py::int_(1);
  c["temperature"] = py::float_(1.0);
  c["repeat_penalty"] = py::float_(1.0);
  c["lm_weight"] = py::float_(0.0);
  c["lm_model"] = py::none();
  return c;
}

// (sequences (B, length), scores (B)): beam 0 of a beam search, or greedy.
std::pair<at::Tensor, at::Tensor> search(py::handle generator, py::handle config,
                                         const py::object& prompts) {
  // beam_width is required, while temperature has a default of 1.0. A width of 1 or below chooses
  // greedy search.
  py::object width = settings::item(config, settings::kRecBeamWidth);
  py::object temperature = settings::get(config, settings::kRecTemperature, py::float_(1.0));
  if (compare(width, py::int_(1), Py_GT)) {
    auto out = nn::unpack(
        common::call(generator.attr("generate_beam"), py::make_tuple(prompts),
                     {{"beam_width", width},
                      {"temperature", temperature},
                      {"repeat_penalty",
                       settings::get(config, settings::kRecRepeatPenalty, py::float_(1.0))}}),
        2);
    // The beam search returns (B, beams, length) sequences and (B, beams) scores. select(1, 0)
    // keeps beam 0 of each utterance.
    return {nn::tensor(out[0]).select(1, 0), nn::tensor(out[1]).select(1, 0)};
  }
  // Greedy search takes only the temperature; repeat_penalty is not passed to it.
  auto out = nn::unpack(common::call(generator.attr("generate_greedy"), py::make_tuple(prompts),
                                     {{"temperature", temperature}}),
                        2);
  return {nn::tensor(out[0]), nn::tensor(out[1])};
}

py::object decoded(py::handle tokenizer, py::handle ids) {
  // The ids are turned into a Python list and decoded with special tokens skipped, so sos, eos and
  // padding do not show up in the text.
  return common::call(tokenizer.attr("decode"), py::make_tuple(ids.attr("tolist")()),
                      {{"skip_special_tokens", py::bool_(true)}});
}

void append_results(py::handle self, const at::Tensor& sequences, const at::Tensor& scores,
                    py::handle golden, py::list& results) {
  // Both hypotheses and golden targets are trimmed the same way by post_process_sequence before
  // they are decoded.
  py::object trim = global("SequenceGenerator").attr("post_process_sequence");
  py::object tokenizer = self.attr("tokenizer");
  py::object hypotheses = trim(nn::object(sequences), tokenizer);
  py::object targets = golden.is_none() ? py::none() : trim(golden, tokenizer);
  const size_t n = py::len(hypotheses);
  // There is one result per trimmed hypothesis, and each result is matched to its target and score
  // by position j.
  for (size_t j = 0; j < n; ++j) {
    py::dict r;
    // The target key is present only on labelled batches. column() reads it for validation, so
    // unlabelled data fails there.
    if (!targets.is_none()) r["target"] = decoded(tokenizer, targets[py::int_(j)]);
    r["generated"] = decoded(tokenizer, hypotheses[py::int_(j)]);
    r["score"] = py::float_(scores[static_cast<int64_t>(j)].item<double>());
    results.append(std::move(r));
  }
}

void recognize_batch(py::handle self, py::handle batch, const py::object& config,
                     py::handle generator, py::list& results) {
  // The five items are feats, shifted targets, golden targets, feature lengths and transcript
  // lengths. Only items 0, 2 and 3 are used here.
  auto items = nn::unpack(batch, 5);
  py::object device = self.attr("device");
  py::object feats = items[0].attr("to")(device);
  py::object feat_lengths = items[3].attr("to")(device);
  py::object golden = items[2].is_none() ? py::none() : items[2].attr("to")(device);
  items.clear();
  // encode returns four items; only the encoder output and the source padding mask are kept for
  // scoring.
  auto encoded = nn::unpack(self.attr("model").attr("encode")(feats, feat_lengths), 4);
  auto state = std::make_shared<ScoreState>(
      ScoreState{py::reinterpret_borrow<py::object>(self), config, encoded[0], encoded[1]});
  encoded.clear();
  // The generator's score_fn is replaced for each batch, so scoring always uses the encoder output
  // of the current batch.
  generator.attr("score_fn") = scoring_function(state);
  // Every search starts from a (B, 1) prompt of sos_id on the trainer's device.
  py::tuple shape = py::make_tuple(py::int_(nn::tensor(feats).size(0)), py::int_(1));
  py::object prompts = common::call(global("torch").attr("full"),
                                    py::make_tuple(shape, self.attr("tokenizer").attr("sos_id")),
                                    {{"dtype", global("torch").attr("long")}, {"device", device}});
  auto [sequences, scores] = search(generator, config, prompts);
  // the batch's tensors and encoder output go before the next batch
  feats = py::none();
  feat_lengths = py::none();
  prompts = py::none();
  // The scoring state stays reachable through generator.score_fn until the next batch replaces it,
  // so its encoder tensors are cleared by hand before empty_cache.
  state->encoder_output = py::none();
  state->pad_mask_src = py::none();
  empty_cache();
  append_results(self, sequences, scores, golden, results);
}

// Settings that would decode to empty texts with NaN scores, or fail deep in
// the search; lm_weight is read only with a language model.
void check_recognition_config(py::handle self, py::handle config, py::handle lm) {
  // These four keys are always checked. lm_weight is checked only when a language model is given,
  // since score_step reads it only then.
  settings::check_given(config, {settings::kRecNumBatches, settings::kRecBeamWidth,
                                 settings::kRecTemperature, settings::kRecRepeatPenalty});
  if (lm.is_none()) return;
  settings::check_given(config, {settings::kRecLmWeight});
  // fused logits of another vocabulary would fail as a shape error in the search
  py::object lm_classes = py::getattr(lm, "num_classes", py::none());
  py::object classes = py::getattr(self.attr("tokenizer"), "num_classes", py::none());
  // The vocabularies are compared only when both the language model and the tokenizer expose
  // num_classes; otherwise nothing is checked.
  if (!lm_classes.is_none() && !classes.is_none() && !lm_classes.equal(classes))
    settings::refuse(
        PyExc_ValueError, settings::rule(settings::kRecLmModel).label,
        "a language model of the tokenizer's " + std::string(py::str(classes)) + " classes", lm,
        " with num_classes " + std::string(py::str(lm_classes)));
}

std::vector<Param> recognize_params() {
  return {arg("self"), arg("dataloader"),
          arg("recognition_config", py::none()).annotated("Optional[Dict[str, Any]]"),
          arg("config_name", py::none()).annotated("Optional[str]"),
          arg("max_length", py::none()).annotated("Optional[int]")};
}
// max_length is converted first, though declared last.
py::object recognize(const py::object& self, py::handle loader, py::handle config_arg,
                     py::handle name_arg, py::handle max_length_arg) {
  py::object max_length = optional_int(max_length_arg, "max_length");
  py::object config = common::optional_dict(config_arg, "recognition_config");
  py::object name = common::optional_str(name_arg, "config_name");
  // text_max_len is set by train(), so recognition before training needs an explicit max_length.
  if (max_length.is_none() && !py::hasattr(self, "text_max_len"))
    common::raise(
        PyExc_ValueError,
        "text_max_len is not set. Please run training loop first or provide a max_length");
  // With no configuration, the default greedy setting is used and its name is forced to "greedy".
  // A configuration that is passed keeps the caller's name, which may be None.
  if (config.is_none()) {
    config = default_recognition_config();
    name = py::str("greedy");
  }
  py::object lm = settings::get(config, settings::kRecLmModel, py::none());
  check_recognition_config(self, config, lm);
  if (!lm.is_none()) {
    // The language model is put in eval mode and moved to the trainer's device on every call,
    // before the generator is built.
    lm.attr("eval")();
    lm.attr("to")(self.attr("device"));
  }
  py::object generator =
      common::call(global("SequenceGenerator"),
                   {{"score_fn", py::none()},
                    {"tokenizer", self.attr("tokenizer")},
                    {"max_length", max_length.is_none() ? self.attr("text_max_len") : max_length},
                    {"device", self.attr("device")}});
  self.attr("model").attr("eval")();
  py::object bar =
      progress_bar(py::int_(py::len(loader)), common::text("[Recognizing ASR] : ", name));
  py::list results;
  // Inference mode covers the whole batch loop, so no graph is recorded during search.
  c10::InferenceMode inference;
  int64_t index = 0;
  for (py::handle batch : py::iter(loader)) {
    recognize_batch(self, batch, config, generator, results);
    bar.attr("update")();
    // The limit is read from the configuration after each batch, so the check follows the batch.
    // With a limit of 5, batches 0 to 4 run; with None, the whole loader runs; even a limit of 0
    // or less lets batch 0 run.
    py::object limit = settings::item(config, settings::kRecNumBatches);
    if (!limit.is_none() && compare(py::int_(index), sub(limit, py::int_(1)), Py_GE)) break;
    ++index;
  }
  bar.attr("close")();
  return results;
}

std::vector<Param> evaluation_configs_params() {
  return {arg("self"), arg("lm_model", py::none()).annotated("Optional[DecoderOnlyTransformer]"),
          arg("lm_weight", py::float_(0.0)).annotated("float")};
}
py::object evaluation_configs(py::handle, py::handle lm_model, double lm_weight) {
  py::dict common_settings;
  // num_batches None makes evaluation cover the whole loader, unlike the default setting, which
  // stops after 5 batches.
  common_settings["num_batches"] = py::none();
  common_settings["temperature"] = py::float_(1.0);
  common_settings["repeat_penalty"] = py::float_(1.0);
  common_settings["lm_weight"] = py::float_(lm_weight);
  common_settings["lm_model"] = lm_model;
  py::dict out;
  for (auto [name, width] :
       {std::pair<const char*, int>{"greedy", 1}, {"beam_10", 10}, {"beam_20", 20}}) {
    // Each setting is a shallow copy, so only beam_width differs between them; all of them share
    // the same lm_model object.
    py::dict setting = common_settings.attr("copy")();
    setting["beam_width"] = py::int_(width);
    out[name] = setting;
  }
  return out;
}

// ---- validation, error rates and the training loop --------------------------------

py::list column(py::handle results, const char* key) {
  py::list out;
  // item() is applied to every result, so a missing key in any result raises.
  for (py::handle r : py::iter(results)) out.append(item(r, key));
  return out;
}

py::object validate_epoch(const py::object& self, py::handle dataloader) {
  // Called with no configuration, so validation is greedy over the first 5 batches of the
  // validation loader.
  py::object results = self.attr("recognize")(dataloader);
  py::list references = column(results, "target");
  py::list hypotheses = column(results, "generated");
  // References come first here and hypotheses second, which is the parameter order of
  // _calculate_asr_metrics.
  return py::make_tuple(self.attr("_calculate_asr_metrics")(references, hypotheses), results);
}

// The metrics divide by the references, so they come second.
double rate(py::handle metric, py::handle hypotheses, py::handle references) {
  // Each metric returns a tensor, and item() turns it into a Python float.
  return common::to_float(metric(hypotheses, references).attr("item")());
}

std::vector<Param> asr_metrics_params() {
  return {arg("self"), arg("references").annotated("Union[str, List[str]]"),
          arg("hypotheses").annotated("Union[str, List[str]]")};
}
py::object asr_metrics(py::handle, py::handle references, py::handle hypotheses) {
  py::object tmt = global("tmt");
  py::object wer = tmt.attr("WordErrorRate")();
  py::object distance = common::call(tmt.attr("EditDistance"), {{"reduction", py::str("mean")}});
  py::object cer = tmt.attr("CharErrorRate")();
  py::dict out;
  out["word_dist"] = py::float_(rate(distance, hypotheses, references));
  // The word and character error rates are scaled to percent, so 0.125 becomes 12.5. word_dist
  // stays a mean edit distance in words.
  out["wer"] = py::float_(rate(wer, hypotheses, references) * 100);
  out["cer"] = py::float_(rate(cer, hypotheses, references) * 100);
  return out;
}

// The first decoder self-attention map and the last cross-attention map.
void save_attention(py::handle self, py::handle maps, py::handle epoch) {
  // The map names are taken in the order the mapping gives them. Only names containing dec_self or
  // dec_cross are kept.
  py::list keys(py::reinterpret_borrow<py::object>(maps));
  if (keys.empty()) return;
  py::list self_keys, cross_keys;
  for (py::handle k : keys) {
    if (contains(k, py::str("dec_self"))) self_keys.append(k);
    if (contains(k, py::str("dec_cross"))) cross_keys.append(k);
  }
  auto plot = [&](py::handle key, const char* kind) {
    // [0] picks the first utterance of the batch.
    if (contains(maps, key)) self.attr("_save_attention_plot")(maps[key][py::int_(0)], epoch, kind);
  };
  if (!self_keys.empty()) plot(self_keys[0], "decoder_self");
  // The first self-attention name and the last cross-attention name are taken in key order.
  if (!cross_keys.empty()) plot(cross_keys[py::len(cross_keys) - 1], "decoder_cross");
}

void run_epoch(py::handle self, py::handle train_loader, py::handle val_loader, py::handle epoch,
               py::object& best) {
  // Both passes are called through self, so overrides of _train_epoch and _validate_epoch are
  // used.
  auto trained = nn::unpack(self.attr("_train_epoch")(train_loader), 2);
  auto validated = nn::unpack(self.attr("_validate_epoch")(val_loader), 2);
  const py::object& val_metrics = validated[0];
  py::object scheduler = self.attr("scheduler");
  // Only a plateau scheduler is stepped here, and it is stepped on the validation CER. Other
  // schedulers are not stepped in this function.
  if (is_plateau(scheduler)) scheduler.attr("step")(item(val_metrics, "cer"));
  py::dict metrics;
  metrics["train"] = trained[0];
  metrics["val"] = val_metrics;
  self.attr("_log_metrics")(metrics, epoch);
  save_attention(self, trained[1], epoch);
  self.attr("_save_generated_text")(validated[1], common::text("val_epoch_", epoch));
  // The last checkpoint is written every epoch, before the comparison with the best CER.
  self.attr("save_checkpoint")(common::trainloop::kLastCheckpoint);
  py::object cer = item(val_metrics, "cer");
  // best starts at infinity in each train() call, so the first epoch of every call writes the best
  // checkpoint, whatever best_metric held before.
  if (compare(cer, best, Py_LT)) {
    best = cer;
    self.attr("best_metric") = cer;
    self.attr("save_checkpoint")(common::trainloop::kBestCheckpoint);
  }
  // current_epoch advances only after the checkpoints, so a checkpoint holds the epoch number
  // before the increment.
  self.attr("current_epoch") = add(self.attr("current_epoch"), py::int_(1));
}

// Training and validation need transcripts; the unlabelled partition has none.
void check_labelled(py::handle loader, const char* name) {
  // A loader that has no dataset, or a dataset with no partition, passes the check.
  py::object partition =
      py::getattr(py::getattr(loader, "dataset", py::none()), "partition", py::none());
  // Only the partition named test-clean is refused; every other name is accepted.
  if (partition.is_none() || !compare(partition, py::str("test-clean"), Py_EQ)) return;
  common::raise(PyExc_ValueError,
                std::string(name) + " holds the partition 'test-clean', which has no " +
                    "transcripts; training and validation need a labelled partition such as " +
                    "'dev-clean'");
}

// Both trainers' train() take these.
std::vector<Param> train_params() {
  return {arg("self"), arg("train_dataloader"), arg("val_dataloader"),
          arg("epochs").annotated("int")};
}
py::object train(const py::object& self, py::handle train_loader, py::handle val_loader,
                 py::int_ epochs) {
  if (self.attr("scheduler").is_none())
    common::raise(PyExc_ValueError, "Scheduler is not initialized, initialize it first!");
  if (self.attr("optimizer").is_none())
    common::raise(PyExc_ValueError, "Optimizer is not initialized, initialize it first!");
  check_labelled(train_loader, "train_dataloader");
  check_labelled(val_loader, "val_dataloader");
  // The larger text_max_len of the two datasets becomes the default max_length that recognize uses
  // after training.
  self.attr("text_max_len") =
      common::builtins_attr("max")(train_loader.attr("dataset").attr("text_max_len"),
                                   val_loader.attr("dataset").attr("text_max_len"));
  py::object best = py::float_(std::numeric_limits<double>::infinity());
  py::object first = self.attr("current_epoch");
  // Epoch numbers continue from current_epoch, so with current_epoch 3 and epochs 2 the loop runs
  // epochs 3 and 4.
  py::object epochs_range = common::builtins_attr("range")(first, add(first, epochs));
  for (py::handle epoch : epochs_range) run_epoch(self, train_loader, val_loader, epoch, best);
  return py::none();
}

// ---- evaluation ----------------------------------------------------------------------

// One setting's table; a failure is reported and the next setting runs.
void evaluate_setting(py::handle self, py::handle loader, py::handle name, py::handle config,
                      py::handle max_length, py::dict& tables) {
  try {
    say("Evaluating with ", name, " config");
    py::object results = self.attr("recognize")(loader, config, name, max_length);
    py::list texts = column(results, "generated");
    py::dict table;
    // Ids are the positions 0 to n-1 of the generated texts, in the order recognize returned them.
    table["id"] = common::builtins_attr("range")(py::len(texts));
    table["transcription"] = texts;
    tables[name] = global("pd").attr("DataFrame")(table);
    self.attr("_save_generated_text")(results, common::text("test_", name, "_results"));
  } catch (py::error_already_set& e) {
    // Only Exception subclasses are reported and skipped. KeyboardInterrupt and SystemExit still
    // propagate, and a failed setting gets no table.
    if (!e.matches(PyExc_Exception)) throw;
    say("Error evaluating with ", name, " config: ", e.value());
  }
}

std::vector<Param> evaluate_params() {
  return {arg("self"), arg("dataloader"), arg("max_length", py::none()).annotated("Optional[int]")};
}
py::object evaluate(const py::object& self, py::handle dataloader, py::handle max_length_arg) {
  py::object max_length = optional_int(max_length_arg, "max_length");
  // The settings are fetched through self, so an override of _get_evaluation_recognition_configs
  // changes what is evaluated. Called with no arguments, they have no language model and a weight
  // of 0.0.
  py::object settings = self.attr("_get_evaluation_recognition_configs")();
  py::dict tables;
  for (py::handle pair : settings.attr("items")()) {
    auto kv = nn::unpack(pair, 2);
    evaluate_setting(self, dataloader, kv[0], kv[1], max_length, tables);
  }
  return tables;
}

// ---- staged training -------------------------------------------------------------------

py::object progressive_init(const py::object& self, py::handle model, py::handle tokenizer,
                            py::handle config, py::handle run_name, py::handle config_file,
                            py::handle device) {
  super_attr("ProgressiveTrainer", self, "__init__")(model, tokenizer, config, run_name,
                                                     config_file, device);
  self.attr("current_stage") = py::int_(0);
  // Plain lists of the layers as first built. They are kept apart from the model's containers,
  // which the stages replace, so every stage indexes the full set.
  self.attr("all_ashvenny") = py::list(self.attr("model").attr("enc_layers"));
  self.attr("all_wendlash") = py::list(self.attr("model").attr("dec_layers"));
  return py::none();
}

// An 80-character line of '=' that frames the stage banner.
py::str rule() { return py::str(std::string(80, '=')); }

// ---- a stage's settings ----------------------------------------------------------------

// "data_subset of stage 'warm-up'"
std::string stage_key(py::handle stage, settings::Id id) {
  return settings::key_of(settings::rule(id)) + " of stage " +
         std::string(py::str(py::repr(get(stage, "name", py::none()))));
}

// stage[key], checked and named after the stage.
py::object stage_item(py::handle stage, settings::Id id) {
  // item() raises for a missing key. A value that is present is checked against its settings rule,
  // and any error is named after the stage.
  return settings::check(id, item(stage, settings::key_of(settings::rule(id)).c_str()),
                         stage_key(stage, id));
}

py::object stage_get(py::handle stage, settings::Id id, py::object fallback) {
  return settings::check(id, get(stage, settings::key_of(settings::rule(id)).c_str(), fallback),
                         stage_key(stage, id));
}

// Each value here is checked whenever it is present. The freeze lists are optional, so they are
// not in kRequiredStageKeys.
constexpr settings::Id kStageValues[] = {settings::kStageEpochs,         settings::kEncoderActive,
                                         settings::kDecoderActive,       settings::kEncoderFreeze,
                                         settings::kDecoderFreeze,       settings::kStageDropout,
                                         settings::kStageLabelSmoothing, settings::kDataSubset};

// An active layer list indexes the layers captured at construction: an index
// past them would fail as a bare IndexError, with the stage half applied.
void check_layer_indices(py::handle self, py::handle stage, settings::Id id, const char* all) {
  py::object active = stage_item(stage, id);
  // Indices follow Python's rules, negatives included: with 6 layers, -6 to 5 are accepted and 6
  // or -7 are refused.
  const int64_t n = static_cast<int64_t>(py::len(self.attr(all)));
  for (py::handle index : active) {
    const int64_t i = settings::integer(index);
    if (i < -n || i >= n)
      settings::refuse(PyExc_ValueError, stage_key(stage, id),
                       std::string(settings::rule(id).expected) + " in [" + std::to_string(-n) +
                           ", " + std::to_string(n) + ") (the model has " + std::to_string(n) +
                           " such layers)",
                       active);
  }
}

// The values a stage holds, checked before any of it is applied; a missing
// key still fails where it is read.
void check_stage(py::handle self, py::handle stage) {
  // Each value that is given is checked by reading it; one that is missing is not reported here.
  for (settings::Id id : kStageValues)
    if (settings::given(stage, id)) stage_item(stage, id);
  if (settings::given(stage, settings::kEncoderActive))
    check_layer_indices(self, stage, settings::kEncoderActive, "all_ashvenny");
  if (settings::given(stage, settings::kDecoderActive))
    check_layer_indices(self, stage, settings::kDecoderActive, "all_wendlash");
}

void print_stage_banner(py::handle stage) {
  say("\n", rule());
  say(common::text("Starting Stage: ", stage_item(stage, settings::kStageName)).attr("center")(80));
  say(rule());
  say("\nConfiguration Details:");
  // The subset fraction is shown as a percentage, so 0.25 prints as 25.0.
  py::object percent = mul(stage_item(stage, settings::kDataSubset), py::int_(100));
  say("├── Data Subset: ", common::builtins_attr("format")(percent, ".1f"), "% of training data");
  say("├── Training Epochs: ", stage_item(stage, settings::kStageEpochs));
  say("├── Dropout: ", stage_item(stage, settings::kStageDropout));
  say("├── Label Smoothing: ", stage_item(stage, settings::kStageLabelSmoothing));
}

// The chosen layers, in the stage's order, as the model's new container.
void install_layers(py::handle self, py::handle all, py::handle active, const char* container,
                    const char* count) {
  py::list layers;
  // all[index] follows Python indexing, so -1 is the last captured layer. A repeated index
  // installs the same layer object twice.
  for (py::handle index : py::iter(active)) layers.append(all[index]);
  py::object model = self.attr("model");
  model.attr(container) = global("nn").attr("ModuleList")(layers);
  // The count attribute is kept equal to the number of installed layers.
  model.attr(count) = py::int_(py::len(active));
}

void check_freeze_list(py::handle freeze, py::handle active, const char* side) {
  // An empty or falsy freeze list means every active layer is trainable. Otherwise it needs one
  // entry per active layer.
  if (!truthy(freeze) || py::len(freeze) == py::len(active)) return;
  common::raise_text(PyExc_ValueError, side, " freeze list length (", py::int_(py::len(freeze)),
                     ") must match number of active ", py::str(side).attr("lower")(), " layers (",
                     py::int_(py::len(active)), ")");
}

void clear_gradients(py::handle module) {
  common::call(module.attr("zero_grad"), {{"set_to_none", py::bool_(true)}});
}

struct ParameterCounts {
  py::object frozen = py::int_(0), trainable = py::int_(0);
};

void freeze_layers(py::handle layers, py::handle freeze, py::handle active,
                   ParameterCounts& counts) {
  const bool any = truthy(freeze);
  int64_t idx = 0;
  for (py::handle layer : layers) {
    // freeze is indexed by installed position, not by the layer's original index. active[idx] is
    // printed so that the output shows the original index.
    const bool frozen = any && truthy(freeze[py::int_(idx)]);
    for (py::handle p : layer.attr("parameters")()) {
      p.attr("requires_grad") = py::bool_(!frozen);
      py::object& count = frozen ? counts.frozen : counts.trainable;
      // Counts gather across the encoder and decoder calls, since the same ParameterCounts is
      // passed to both.
      count = add(count, p.attr("numel")());
    }
    say("│   ├── Layer ", active[py::int_(idx)], frozen ? ": Frozen" : ": Trainable");
    ++idx;
  }
}

std::vector<Param> configure_stage_params() {
  return {arg("self"), arg("stage_config").annotated("Dict[str, Any]")};
}
py::object configure_stage(const py::object& self, py::handle stage) {
  // Only an exact dict is accepted; dict subclasses are refused too.
  if (!PyDict_CheckExact(stage.ptr()))
    settings::refuse(PyExc_TypeError, "stage_config", "a dict of stage settings", stage);
  // The whole stage is checked before the banner, the dropout or any layer change, so an invalid
  // value leaves the model as it was.
  check_stage(self, stage);
  print_stage_banner(stage);
  // The dropout probability is set in place on the model's dropout module.
  self.attr("model").attr("dropout").attr("p") = stage_item(stage, settings::kStageDropout);
  // The criterion is rebuilt with this stage's label smoothing.
  self.attr("ce_criterion") =
      cross_entropy(self, stage_item(stage, settings::kStageLabelSmoothing));
  py::object encoder_freeze = stage_get(stage, settings::kEncoderFreeze, py::list());
  py::object decoder_freeze = stage_get(stage, settings::kDecoderFreeze, py::list());
  py::object encoder_active = stage_item(stage, settings::kEncoderActive);
  check_freeze_list(encoder_freeze, encoder_active, "Encoder");
  install_layers(self, self.attr("all_ashvenny"), encoder_active, "enc_layers", "num_ashvenny");
  py::object decoder_active = stage_item(stage, settings::kDecoderActive);
  check_freeze_list(decoder_freeze, decoder_active, "Decoder");
  install_layers(self, self.attr("all_wendlash"), decoder_active, "dec_layers", "num_wendlash");
  // Gradients left from the last stage would let the optimizer step a layer
  // that is frozen or inactive now (Adam's moments, decoupled decay); with
  // none, every optimizer skips it. Inactive layers are out of the model by
  // now, so every captured layer is cleared, not just the installed ones.
  clear_gradients(self.attr("model"));
  for (const char* all : {"all_ashvenny", "all_wendlash"})
    for (py::handle layer : self.attr(all)) clear_gradients(layer);
  ParameterCounts counts;
  say("├── Encoder Layers:");
  // The model's containers are read here, after install_layers, so freezing applies to the layers
  // just installed.
  freeze_layers(self.attr("model").attr("enc_layers"), encoder_freeze, encoder_active, counts);
  say("├── Decoder Layers:");
  freeze_layers(self.attr("model").attr("dec_layers"), decoder_freeze, decoder_active, counts);
  py::object format = common::builtins_attr("format");
  say("├── Frozen Parameters: ", format(counts.frozen, ","));
  say("└── Trainable Parameters: ", format(counts.trainable, ","));
  return py::none();
}

constexpr settings::Id kRequiredStageKeys[] = {
    settings::kStageName,     settings::kStageEpochs,  settings::kEncoderActive,
    settings::kDecoderActive, settings::kStageDropout, settings::kStageLabelSmoothing,
    settings::kDataSubset};

// A stage must keep at least one training utterance, or its epochs would
// divide by a count of zero tokens.
void check_subset_size(py::handle stage, int64_t utterances) {
  // The fraction times the number of training utterances, truncated like the int() in
  // get_subset_dataloader. With 10 utterances, 0.05 keeps 0 and is refused, while 0.1 keeps 1.
  const double fraction = settings::value(stage_item(stage, settings::kDataSubset));
  if (static_cast<int64_t>(static_cast<double>(utterances) * fraction) >= 1) return;
  settings::refuse(PyExc_ValueError, stage_key(stage, settings::kDataSubset),
                   "a fraction in (0, 1] that keeps at least one of the " +
                       std::to_string(utterances) + " training utterances",
                   stage_item(stage, settings::kDataSubset));
}

// Every stage whole, and the data settings the subset loaders read, before
// the first stage trains: a mistake in a later stage would otherwise surface
// only after the earlier ones had trained.
void check_stages(py::handle self, py::handle train_dataloader, const py::list& stages) {
  // These data settings are read only so that a missing one fails now; get_subset_dataloader needs
  // them for every stage.
  py::object data = settings::item(self.attr("config"), settings::kData);
  settings::item(data, settings::kBatchSize);
  settings::item(data, settings::kNumWorkers);
  const auto utterances = static_cast<int64_t>(py::len(train_dataloader.attr("dataset")));
  for (size_t i = 0; i < stages.size(); ++i) {
    py::handle stage = stages[i];
    // The error names the stage by its position, since a value that is not a dict has no name to
    // show.
    if (!PyDict_CheckExact(stage.ptr()))
      settings::refuse(PyExc_TypeError, "stages[" + std::to_string(i) + "]",
                       "a dict of stage settings", stage);
    for (settings::Id id : kRequiredStageKeys)
      if (!settings::given(stage, id))
        common::raise(PyExc_KeyError, stage_key(stage, id) + " is missing: it must be " +
                                          settings::rule(id).expected);
    check_stage(self, stage);
    // Freeze-list lengths are checked against the active lists for every stage here.
    // configure_stage checks them again one side at a time.
    check_freeze_list(stage_get(stage, settings::kEncoderFreeze, py::list()),
                      stage_item(stage, settings::kEncoderActive), "Encoder");
    check_freeze_list(stage_get(stage, settings::kDecoderFreeze, py::list()),
                      stage_item(stage, settings::kDecoderActive), "Decoder");
    check_subset_size(stage, utterances);
  }
}

std::vector<Param> progressive_train_params() {
  return {arg("self"), arg("train_dataloader"), arg("val_dataloader"),
          arg("stages").annotated("List[Dict[str, Any]]")};
}
py::object progressive_train(const py::object& self, py::handle train_dataloader,
                             py::handle val_dataloader, py::list stages) {
  check_stages(self, train_dataloader, stages);
  int64_t index = 0;
  for (py::handle stage : stages) {
    // current_stage is set before configure_stage runs, so it already holds the new stage's index
    // while the stage is applied.
    self.attr("current_stage") = py::int_(index++);
    self.attr("configure_stage")(stage);
    // Each stage draws a new random subset of the training loader's dataset.
    py::object subset = self.attr("get_subset_dataloader")(
        train_dataloader, stage_item(stage, settings::kDataSubset));
    // the speech training loop itself: no transition between stages
    common::call(super_attr("ProgressiveTrainer", self, "train"),
                 py::make_tuple(subset, val_dataloader),
                 {{"epochs", stage_item(stage, settings::kStageEpochs)}});
  }
  return py::none();
}

py::object transition_to_full_training(const py::object& self) {
  say("\n=== Transitioning to Full Training ===");
  py::object model = self.attr("model");
  py::object module_list = global("nn").attr("ModuleList");
  // The full captured layer lists are put back in their original order, and the count attributes
  // are reset to match.
  model.attr("enc_layers") = module_list(self.attr("all_ashvenny"));
  model.attr("dec_layers") = module_list(self.attr("all_wendlash"));
  model.attr("num_ashvenny") = py::int_(py::len(self.attr("all_ashvenny")));
  model.attr("num_wendlash") = py::int_(py::len(self.attr("all_wendlash")));
  // Label smoothing goes back to the loss section's value. Unlike the constructor, which uses a
  // default of 0.0, this reads the key with item, so it must be present.
  self.attr("ce_criterion") =
      cross_entropy(self, settings::item(settings::item(self.attr("config"), settings::kLoss),
                                         settings::kSpeechLabelSmoothing));
  py::object count = py::int_(0);
  // Every parameter is unfrozen, including any outside the layer lists that a stage may have
  // frozen.
  for (py::handle p : self.attr("model").attr("parameters")()) {
    p.attr("requires_grad") = py::bool_(true);
    count = add(count, p.attr("numel")());
  }
  say("├── Total Unfrozen Parameters: ", common::builtins_attr("format")(count, ","));
  // best_metric is reset so that full training does not compare against a stage's CER.
  self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
  return py::none();
}

py::object progressive_full_train(const py::object& self, py::object train_dataloader,
                                  py::object val_dataloader, py::int_ epochs) {
  self.attr("transition_to_full_training")();
  // The transition runs first, then the plain ASRTrainer loop with keyword arguments.
  common::call(super_attr("ProgressiveTrainer", self, "train"),
               {{"train_dataloader", train_dataloader},
                {"val_dataloader", val_dataloader},
                {"epochs", epochs}});
  return py::none();
}

std::vector<Param> subset_dataloader_params() {
  return {arg("self"), arg("dataloader"), arg("subset_fraction").annotated("float")};
}
py::object subset_dataloader(const py::object& self, py::handle dataloader,
                             py::handle subset_fraction) {
  // The fraction is checked under the argument's own name, since this method can be called without
  // a stage.
  settings::check(settings::kDataSubset, subset_fraction, "subset_fraction");
  py::object dataset = dataloader.attr("dataset");
  py::int_ length(py::len(dataset));
  py::object size = mul(length, subset_fraction);
  // A float product such as 100 * 0.25 = 25.0 is truncated to an int so it can serve as a slice
  // bound.
  if (!PyLong_CheckExact(size.ptr())) size = common::builtins_attr("int")(size);
  py::object torch = global("torch");
  // A new random permutation is drawn on every call, so repeated calls choose different
  // utterances.
  py::object order = torch.attr("randperm")(length);
  py::object indices = order[py::slice(py::none(), size, py::none())];
  py::object subset = global("Subset")(dataset, indices);
  // A Subset does not carry these dataset attributes, so they are copied over. train() reads
  // text_max_len and _train_epoch calls get_avg_chars_per_token on the loader's dataset.
  for (const char* name : {"text_max_len", "feat_max_len", "get_avg_chars_per_token"})
    subset.attr(name) = dataset.attr(name);
  py::object data = settings::item(self.attr("config"), settings::kData);
  // collate_fn comes from the original dataset, so subset batches are shaped like full batches.
  return common::call(torch.attr("utils").attr("data").attr("DataLoader"), py::make_tuple(subset),
                      {{"batch_size", settings::item(data, settings::kBatchSize)},
                       {"shuffle", py::bool_(true)},
                       {"num_workers", settings::item(data, settings::kNumWorkers)},
                       {"collate_fn", dataset.attr("collate_fn")},
                       {"pin_memory", py::bool_(true)}});
}

// ---- the module -------------------------------------------------------------------------

void import_names(py::module_& m) {
  const std::string name = py::str(m.attr("__name__"));
  // BaseTrainer is resolved relative to this module's own name.
  m.attr("BaseTrainer") = common::relative(name, "tolvery").attr("BaseTrainer");
  common::import_into(m, "typing", {"Dict", "Any", "Optional", "List", "Tuple", "Union"});
  // These module attributes are the names that global(...) looks up, and they are also visible
  // from Python.
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("SequenceGenerator") =
      common::relative(name, "decoding.quillane", 2).attr("SequenceGenerator");
  py::module_ utils = common::relative(name, "utils", 2);
  m.attr("create_scheduler") = utils.attr("create_scheduler");
  m.attr("yarrowind") = utils.attr("yarrowind");
  m.attr("DecoderOnlyTransformer") =
      py::module_::import("corvantis.model").attr("DecoderOnlyTransformer");
  m.attr("aF") = py::module_::import("torchaudio.functional");
  m.attr("json") = py::module_::import("json");
  // the project's own word/character error rates, in place of torchmetrics.text
  m.attr("tmt") = common::relative(name, "utils.textmetrics", 2);
  m.attr("Subset") = py::module_::import("torch.utils.data").attr("Subset");
  m.attr("pd") = py::module_::import("pandas");
}

void define_asr_trainer(py::module_& m) {
  // ASRTrainer derives from BaseTrainer. The underscored methods are called through self, so a
  // subclass can replace them.
  common::ClassBuilder(m, "ASRTrainer", py::make_tuple(m.attr("BaseTrainer")))
      .doc(
          "Speech-recognition trainer: joint cross-entropy and CTC training, recognition by\n"
          "greedy or beam search with optional language-model fusion, error rates.")
      .method("__init__", init_params(), init,
              "A trainer for an encoder-decoder speech model: cross-entropy with\n"
              "`loss.label_smoothing`, plus `loss.ctc_weight` times CTC when it is above 0.\n"
              "The optimizer and scheduler are assigned after.")
      .method("_train_epoch", epoch_params(), train_epoch,
              "One training pass; returns (metrics, attention maps of the last batch).")
      .method("_validate_epoch", epoch_params(), validate_epoch,
              "Recognises the first batches greedily; returns (metrics, results).")
      .method("train", train_params(), train,
              "Runs `epochs` epochs of training, validation, logging and checkpoints.")
      .method("evaluate", evaluate_params(), evaluate,
              "Recognises the loader under each evaluation setting; returns setting name -> "
              "DataFrame of id and transcription.")
      .method("recognize", recognize_params(), recognize,
              "Transcribes the loader's batches; returns one dict of target (when labelled), "
              "generated and score per utterance.")
      .method("_get_evaluation_recognition_configs", evaluation_configs_params(),
              evaluation_configs, "The greedy, beam_10 and beam_20 recognition settings.")
      .method("_calculate_asr_metrics", asr_metrics_params(), asr_metrics,
              "Mean edit distance, and word and character error rates in percent.")
      .finish();
}

void define_progressive_trainer(py::module_& m) {
  // Built after ASRTrainer, its base. It overrides __init__ and train; super_attr still reaches
  // ASRTrainer's versions.
  common::ClassBuilder(m, "ProgressiveTrainer", py::make_tuple(m.attr("ASRTrainer")))
      .doc(
          "Speech trainer that trains in stages: active and frozen layers, dropout, label\n"
          "smoothing and a random fraction of the training data per stage.")
      .method("__init__", init_params(), progressive_init,
              "An ASRTrainer that also records the full model's layers, so stages can\n"
              "choose, freeze and later restore them.")
      .method("configure_stage", configure_stage_params(), configure_stage,
              "Installs one stage's layers, freezing, dropout and loss.")
      .method("progressive_train", progressive_train_params(), progressive_train,
              "Trains each stage on its subset of the training data.")
      .method("transition_to_full_training", {arg("self")}, transition_to_full_training,
              "Restores every layer, unfreezes every parameter and resets the best metric.")
      .method("train", train_params(), progressive_full_train,
              "Full training of the whole model after the stages.")
      .method("get_subset_dataloader", subset_dataloader_params(), subset_dataloader,
              "A shuffled loader over a random fraction of the dataset.")
      .finish();
}

}  // namespace

PYBIND11_MODULE(marrowby, m) {
  m.doc() = "Speech-recognition trainers: ASRTrainer and the staged ProgressiveTrainer.";
  // Names are imported first because both class definitions read BaseTrainer and ASRTrainer from
  // the module.
  import_names(m);
  define_asr_trainer(m);
  define_progressive_trainer(m);
}
