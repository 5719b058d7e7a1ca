// Text corpus: the transcripts of one partition, read by native reader
// threads and tokenised, served as shifted/golden id pairs, padded batches
// and seeded prompt draws.
#include <torch/extension.h>

#include <string>
#include <vector>

#include "binding/bind.h"
#include "binding/class_builder.h"
#include "binding/pyutil.h"
#include "binding/settings.h"
#include "domain/corpus.h"

namespace py = pybind11;
using common::arg;
using common::Param;

namespace {

constexpr const char* kModule = "corvantis.data.dunskell";

// The names looked up through global below ("tqdm" and "pad_sequence") are the ones
// import_dependencies stores on this module, so those lookups depend on that import having run.
constexpr common::Globals global{kModule};

// Reads and tokenises the files in list order. The read callback touches only slots[i] and
// paths[i]. The tokenizer call, the append to out and the progress step all sit in the second
// callback.
corpus::Transcripts load_transcripts(const py::list& files, const py::object& tokenizer,
                                     const py::object& sos, const py::object& eos) {
  const size_t n = files.size();
  // The paths are built before the readers start, so the read callback never indexes the Python
  // list files.
  const auto paths = corpus::fs_paths(files);
  // One slot per file, sized up front so slot i already exists before any reader writes to it.
  std::vector<corpus::TranscriptSlot> slots(n);
  corpus::Transcripts out;
  // encode is looked up once instead of once per transcript.
  py::object encode = tokenizer.attr("encode");
  corpus::Progress bar(global("tqdm"), n);
  corpus::run_ordered(
      n, corpus::loader_threads(n), [&](size_t i) { slots[i].read(paths[i]); },
      [&](size_t i) {
        // Each add appends one shifted and one golden sequence. Per the __getitem__ doc, ids [5,
        // 6] with sos 1 and eos 2 give shifted [1, 5, 6] and golden [5, 6, 2], both three long.
        out.add(encode, sos, eos, corpus::transcript_text(slots[i], files[i]));
        bar.step();
      });
  bar.close();
  return out;
}

// The order of these parameters matches the arguments of init, and the annotations describe its
// Python signature.
std::vector<Param> init_params() {
  return {arg("self"), arg("partition").annotated("str"), arg("config").annotated("dict"),
          arg("tokenizer").annotated("ZelTokenizer")};
}
py::object init(py::handle self, py::str partition, py::dict config, py::object tokenizer) {
  // When the dataset key is absent, config itself is the default, so both forms described in the
  // __init__ doc are accepted.
  const py::object data_config = settings::get(config, settings::kDataset, config);

  self.attr("config") = config;
  self.attr("partition") = partition;
  self.attr("tokenizer") = tokenizer;
  const py::object eos = tokenizer.attr("eos_id"), sos = tokenizer.attr("sos_id");
  self.attr("eos_token") = eos;
  self.attr("sos_token") = sos;
  self.attr("pad_token") = tokenizer.attr("pad_id");

  py::object text_dir = py::module_::import("os").attr("path").attr("join")(
      settings::item(data_config, settings::kRoot), partition);
  self.attr("text_dir") = text_dir;
  py::list files = corpus::list_npy(text_dir);
  const corpus::Subset subset(data_config);
  // When the subset is inactive, every file is kept. Otherwise only the leading entries, in
  // list_npy's order, are kept.
  if (subset.active()) files = corpus::Subset::first(files, subset.count(files.size()));
  self.attr("text_files") = files;

  // These placeholders hold until loading returns, when they are overwritten with the loaded
  // values.
  for (const char* name : {"transcripts_shifted", "transcripts_golden"})
    self.attr(name) = py::list();
  for (const char* name : {"total_chars", "total_tokens", "text_max_len"})
    self.attr(name) = py::int_(0);

  common::print(py::str("Loading transcripts for ") + partition + py::str(" partition..."));
  corpus::Transcripts t = load_transcripts(files, tokenizer, sos, eos);
  self.attr("transcripts_shifted") = t.shifted;
  self.attr("transcripts_golden") = t.golden;
  self.attr("total_chars") = py::int_(t.total_chars);
  self.attr("total_tokens") = py::int_(t.total_tokens);
  self.attr("text_max_len") = py::int_(t.text_max_len);
  // Per the class doc, this is the integer 0 when there are no tokens.
  self.attr("avg_chars_per_token") = corpus::chars_per_token(t);
  // __getitem__ reads both lists at the same idx, so their counts must match.
  if (t.shifted.size() != t.golden.size())
    common::raise(PyExc_ValueError, "Shifted and golden transcripts are misaligned");
  // __len__ returns this count of shifted transcripts.
  self.attr("length") = py::int_(t.shifted.size());
  return py::none();
}

std::vector<Param> get_item_params() {
  return {arg("self"), arg("idx").annotated("int"),
          common::returns("Tuple[torch.Tensor, torch.Tensor]")};
}
py::object get_item(py::handle self, py::int_ idx) {
  // idx goes straight to Python list indexing, so a negative idx counts from the end and an
  // out-of-range idx raises IndexError.
  return py::make_tuple(corpus::long_tensor(self.attr("transcripts_shifted")[idx]),
                        corpus::long_tensor(self.attr("transcripts_golden")[idx]));
}

// Each element is borrowed into an owning reference, so the vector keeps the sequences alive on
// its own.
std::vector<py::object> members(const py::handle& group) {
  std::vector<py::object> out;
  for (py::handle s : group) out.push_back(py::reinterpret_borrow<py::object>(s));
  return out;
}

py::object padded(const std::vector<py::object>& seqs, const py::handle& group,
                  const py::object& pad) {
  // The native padding is tried first. When pad_ids yields nothing, torch's pad_sequence pads the
  // original group instead, batch first, to the longest sequence.
  if (auto t = corpus::pad_ids(seqs, pad)) return py::cast(*t);
  return global("pad_sequence")(group, py::arg("batch_first") = true,
                                py::arg("padding_value") = pad);
}

// shifted, golden = zip(*batch), then both padded with pad_token.
std::vector<Param> collate_params() {
  return {arg("self"), arg("batch").annotated("list"),
          common::returns("Tuple[torch.Tensor, torch.Tensor, torch.Tensor]")};
}
py::object collate(py::handle self, py::list batch) {
  // zip(*batch) turns a list of (shifted, golden) pairs into two tuples. A batch of 4 pairs gives
  // 2 tuples of 4. An empty batch gives no groups and items of three give three groups; both cases
  // reach the unpack error.
  const py::list groups = py::list(common::builtins_attr("zip")(*batch));
  if (groups.size() != 2) corpus::raise_unpack(static_cast<Py_ssize_t>(groups.size()), 2);
  const std::vector<py::object> shifted = members(groups[0]), golden = members(groups[1]);
  // The lengths come from the shifted sequences only. Golden sequences have the same length, since
  // each adds one id at the other end.
  const py::object lengths = py::cast(corpus::lengths_of(shifted));
  const py::object pad = self.attr("pad_token");
  py::object ps = padded(shifted, groups[0], pad);
  py::object pg = padded(golden, groups[1], pad);
  return py::make_tuple(ps, pg, lengths);
}

// random.seed(seed), then random.sample over the transcripts longer than the
// prompt; each prompt is the first prompt_length ids of its sequence.
std::vector<Param> sample_prompts_params() {
  return {arg("self"), arg("num_samples").annotated("int"), arg("prompt_length").annotated("int"),
          arg("seed", py::int_(52917)).annotated("int"),
          common::returns("Tuple[torch.Tensor, List[torch.Tensor]]")};
}
py::object sample_prompts(py::handle self, py::int_ num_samples, py::int_ prompt_length,
                          py::int_ seed) {
  // This reseeds the process-wide random module, so the draw repeats for the same seed and
  // transcripts, and it also resets the state for every other user of random.
  py::module_ random = py::module_::import("random");
  random.attr("seed")(seed);

  const py::list sequences = self.attr("transcripts_shifted");
  py::list valid;
  // The comparison is strict. With prompt_length 10, a transcript of 11 ids is eligible and one of
  // exactly 10 ids is not.
  for (size_t i = 0; i < sequences.size(); ++i)
    if (common::compare(py::int_(py::len(sequences[i])), prompt_length, Py_GT))
      valid.append(py::int_(i));
  const py::int_ available(valid.size());
  // count is min(num_samples, available). Asking for 8 when only 5 transcripts are eligible draws
  // 5. A negative num_samples makes random.sample raise ValueError.
  const py::object count = common::compare(num_samples, available, Py_LE) ? num_samples : available;
  // random.sample draws without replacement, so no transcript repeats, and the prompts follow the
  // draw order.
  const py::list selected = random.attr("sample")(valid, count);

  py::list prompts, originals;
  // This is the slice [:prompt_length]. Every selected sequence is longer than prompt_length, so
  // for a positive prompt_length all prompts have the same length and can be stacked.
  const py::object cut =
      py::reinterpret_steal<py::object>(PySlice_New(nullptr, prompt_length.ptr(), nullptr));
  // PySlice_New returns null with the Python error already set, and rethrow raises that error.
  if (!cut) common::rethrow();
  for (py::handle idx : selected) {
    py::object full = corpus::long_tensor(sequences[idx]);
    prompts.append(full[cut]);
    originals.append(full);
  }
  // the stacking step would fail on the empty list without saying why
  if (prompts.empty())
    common::raise(PyExc_RuntimeError,
                  "stack expects a non-empty TensorList: no prompt to draw (num_samples " +
                      std::string(py::str(py::object(num_samples))) + "; " +
                      std::string(py::str(py::object(available))) + " of " +
                      std::to_string(sequences.size()) +
                      " transcripts are longer than prompt_length " +
                      std::string(py::str(py::object(prompt_length))) + ")");
  // The stacked prompts have shape (n, prompt_length). The originals list keeps each full,
  // unsliced shifted sequence.
  return py::make_tuple(py::module_::import("torch").attr("stack")(prompts), originals);
}

// The Dataset base class, pad_sequence and tqdm are read back from these module attributes, so
// this must run before the class is built.
void import_dependencies(py::module_& m) {
  m.attr("os") = py::module_::import("os");
  m.attr("random") = py::module_::import("random");
  common::import_into(m, "typing", {"List", "Tuple"});
  m.attr("np") = py::module_::import("numpy");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("torch") = py::module_::import("torch");
  m.attr("Dataset") = py::module_::import("torch.utils.data").attr("Dataset");
  m.attr("pad_sequence") = py::module_::import("torch.nn.utils.rnn").attr("pad_sequence");
  m.attr("ZelTokenizer") = py::module_::import("corvantis.data.tokenizer").attr("ZelTokenizer");
}

}  // namespace

PYBIND11_MODULE(dunskell, m) {
  m.doc() = "Text corpus of character transcripts for language models.";
  import_dependencies(m);
  // LMDataset subclasses the torch Dataset class stored on the module by import_dependencies.
  common::ClassBuilder(m, "LMDataset", py::make_tuple(m.attr("Dataset")))
      .doc("Dataset for Language Model training/evaluation.")
      .method(
          "__init__", init_params(), init,
          "Reads every .npy transcript of <root>/<partition> into memory and tokenises it.\n"
          "config: the dataset dictionary (or a dictionary holding it under \"dataset\"): root,\n"
          "and subset_size (or subset): a fraction <= 1, a count > 1, <= 0 for all files.")
      .method(
          "get_avg_chars_per_token", {arg("self"), common::returns("float")},
          [](py::handle self) -> py::object { return self.attr("avg_chars_per_token"); },
          "Characters per token over the partition (the integer 0 without tokens).")
      .method(
          "__len__", {arg("self"), common::returns("int")},
          [](py::handle self) -> py::object { return self.attr("length"); },
          "The number of transcripts.")
      .method("__getitem__", get_item_params(), get_item,
              "(shifted, golden): int64 ids of transcript idx, [sos] + ids and ids + [eos].")
      .method("collate_fn", collate_params(), collate,
              "(padded_shifted, padded_golden, lengths): a list of items padded with the pad id\n"
              "to the longest of the batch, and the lengths (batch,) of the shifted sequences.")
      .method("sample_prompts", sample_prompts_params(), sample_prompts,
              "Reseeds `random` with seed and draws up to num_samples transcripts longer than\n"
              "prompt_length: (prompts (n, prompt_length) int64, the n full shifted sequences).")
      .finish();
}
