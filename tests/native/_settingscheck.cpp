// Test-only extension: the table of settings and its check, so the tests can
// draw values for every row and compare the readers with the table.
#include <pybind11/pybind11.h>

#include <string>

#include "binding/settings.h"

namespace py = pybind11;

namespace {

// Maps each Kind to a lowercase name; "?" covers a value outside the listed enumerators.
const char* kind_name(settings::Kind kind) {
  switch (kind) {
    case settings::Kind::kSwitch: return "switch";
    case settings::Kind::kNumber: return "number";
    case settings::Kind::kInteger: return "integer";
    case settings::Kind::kText: return "text";
    case settings::Kind::kSection: return "section";
    case settings::Kind::kSections: return "sections";
    case settings::Kind::kPair: return "pair";
    case settings::Kind::kTexts: return "texts";
    case settings::Kind::kIndices: return "indices";
    case settings::Kind::kSwitches: return "switches";
    case settings::Kind::kModel: return "model";
    case settings::Kind::kAny: return "any";
  }
  return "?";
}

// Builds one dict per row, with key computed by key_of. choices is one pipe-separated string,
// split here, e.g. "a|b" to ["a", "b"]; a null pointer gives None.
py::dict row(const settings::Setting& s) {
  py::dict out;
  out["index"] = static_cast<int>(s.id);
  out["dictionary"] = s.dictionary;
  out["label"] = s.label;
  out["key"] = settings::key_of(s);
  out["kind"] = kind_name(s.kind);
  out["low"] = s.range.low;
  out["high"] = s.range.high;
  out["low_open"] = s.range.low_open;
  out["high_open"] = s.range.high_open;
  out["expected"] = s.expected;
  out["read"] = s.read;
  out["nullable"] = s.nullable;
  out["choices"] = s.choices ? py::object(py::str(s.choices).attr("split")("|")) : py::none();
  return out;
}

py::list table() {
  py::list out;
  for (const settings::Setting& s : settings::kTable) out.append(row(s));
  return out;
}

// The index is range-checked before the cast to Id, so -1 or kCount raises IndexError instead of
// reaching settings::check.
py::object check(int index, py::handle value) {
  if (index < 0 || index >= settings::kCount) throw py::index_error("no such setting");
  return settings::check(static_cast<settings::Id>(index), value);
}

}  // namespace

PYBIND11_MODULE(_settingscheck, m) {
  m.def("table", &table, "Every row of the settings table, in order.");
  m.def("check", &check, py::arg("index"), py::arg("value"),
        "settings::check of row `index`: the value itself, or the refusal.");
}
