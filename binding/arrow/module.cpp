// nomvik_data._arrow: sample relation tables read straight from any object
// that offers the Arrow PyCapsule interface (__arrow_c_stream__, or
// __arrow_c_array__ for one record batch), through the Arrow C data and C
// stream interfaces. No Arrow library is linked or imported: the structs are
// declared by the core (arrow_abi.hpp).
//
// Written against the limited C API, like _nomvik_data, and raising the very
// same four exception classes, taken from _nomvik_data when this module is
// executed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvik_data/arrow_relations.hpp"
#include "functions.hpp"
#include "py_error.hpp"

namespace {

namespace arrow = nomvik_data::arrow;
using nomvik_data::DataError;
using nomvik_data::Result;
using nomvik_data::Status;
using nomvik_data::binding::ErrorClass;
using nomvik_data::binding::new_str;
using nomvik_data::binding::Ref;

// The exception classes of _nomvik_data, held for the life of the process
// (the classes themselves live that long).
PyObject* g_classes[4] = {};

PyObject* error_class(ErrorClass which) {
  PyObject* cls = g_classes[static_cast<int>(which)];
  if (cls == nullptr) PyErr_SetString(PyExc_SystemError, "nomvik_data._arrow: exception classes are missing");
  return cls;
}

void raise(const DataError& error) { nomvik_data::binding::raise_data_error(error, error_class); }

// ---------------------------------------------------------------------------
// Taking a table from a producer. Each capsule's struct is moved out (its
// release set to null, so the capsule's destructor leaves it alone) and the
// moved struct is released by the core on every path.

const char* type_name(PyObject* obj, Ref& holder) {
  holder = Ref(PyType_GetQualName(Py_TYPE(obj)));
  const char* name = holder ? PyUnicode_AsUTF8AndSize(holder.get(), nullptr) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    name = "?";
  }
  return name;
}

// The struct inside a capsule, or nullptr (no Python error set) when the
// object is not a capsule of that name.
void* capsule_pointer(PyObject* capsule, const char* name) {
  void* p = PyCapsule_IsValid(capsule, name) ? PyCapsule_GetPointer(capsule, name) : nullptr;
  if (p == nullptr) PyErr_Clear();
  return p;
}

// Returns false with a Python error set. A capsule that is not taken over is
// dropped before the error is set: its destructor (the producer's code,
// which releases the struct) then runs with no exception pending.
bool take_table(PyObject* data, std::optional<arrow::RelationBatches>& out) {
  std::optional<Result<arrow::RelationBatches>> taken;
  const char* refused = nullptr;  // the method whose result was not capsules
  Ref method(PyObject_GetAttrString(data, "__arrow_c_stream__"));
  if (method) {
    Ref capsule(PyObject_CallNoArgs(method.get()));
    if (!capsule) return false;
    auto* stream = static_cast<ArrowArrayStream*>(capsule_pointer(capsule.get(), "arrow_array_stream"));
    if (stream == nullptr) refused = "__arrow_c_stream__() did not return a PyCapsule named 'arrow_array_stream'";
    else taken.emplace(arrow::RelationBatches::from_stream(stream));
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    method = Ref(PyObject_GetAttrString(data, "__arrow_c_array__"));
    if (!method) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      Ref holder;
      PyErr_Format(PyExc_TypeError,
                   "'%s' object does not offer the Arrow PyCapsule interface (__arrow_c_stream__ or "
                   "__arrow_c_array__)",
                   type_name(data, holder));
      return false;
    }
    Ref pair(PyObject_CallNoArgs(method.get()));
    if (!pair) return false;
    void* schema = nullptr;
    void* array = nullptr;
    if (PyTuple_Check(pair.get()) && PyTuple_Size(pair.get()) == 2) {
      schema = capsule_pointer(PyTuple_GetItem(pair.get(), 0), "arrow_schema");
      array = capsule_pointer(PyTuple_GetItem(pair.get(), 1), "arrow_array");
    }
    if (schema == nullptr || array == nullptr)
      refused = "__arrow_c_array__() did not return a pair of PyCapsules named 'arrow_schema' and 'arrow_array'";
    else
      taken.emplace(arrow::RelationBatches::from_array(static_cast<ArrowSchema*>(schema),
                                                      static_cast<ArrowArray*>(array)));
  }
  method = Ref();
  if (refused != nullptr) {
    PyErr_SetString(PyExc_TypeError, refused);
    return false;
  }
  if (!taken->ok()) {
    raise(taken->error());
    return false;
  }
  out.emplace(std::move(*taken).value());
  return true;
}

// ---------------------------------------------------------------------------
// The functions: one table entry each, one call frame for all.

using nomvik_data::binding::none_result;
using nomvik_data::binding::Outcome;
using nomvik_data::binding::text_result;

// What a function was given besides the table.
struct Extra {
  std::string_view fold_set;
  std::uint64_t row_offset = 0;
};

struct FunctionSpec {
  const char* name;
  // PyArg_ParseTupleAndKeywords format: "O" is the data, "s#" the fold set
  // text, "|O" the optional row offset.
  const char* format;
  const char* const* keywords;
  const char* doc;
  Outcome (*run)(const arrow::RelationBatches& table, const Extra& extra);
};

const char* const kData[] = {"data", nullptr};
const char* const kDataOffset[] = {"data", "row_offset", nullptr};
const char* const kFoldSetData[] = {"fold_set_json", "data", nullptr};

constexpr FunctionSpec kFunctions[] = {
    {"validate_sample_relation_table", "O:validate_sample_relation_table", kData,
     "validate_sample_relation_table(data)\n--\n\n"
     "Validates the sample relation table held by an Arrow producer; None or raises.",
     [](const arrow::RelationBatches& t, const Extra&) { return none_result(arrow::validate_relation_batches(t)); }},
    {"sample_relation_table_fingerprint", "O:sample_relation_table_fingerprint", kData,
     "sample_relation_table_fingerprint(data)\n--\n\n"
     "The relation fingerprint of the table (64 hexadecimal digits).",
     [](const arrow::RelationBatches& t, const Extra&) { return text_result(arrow::relation_batches_fingerprint(t)); }},
    {"validate_fold_set_against_sample_relations", "s#O:validate_fold_set_against_sample_relations", kFoldSetData,
     "validate_fold_set_against_sample_relations(fold_set_json, data)\n--\n\n"
     "Checks a fold set document against the table; None or raises.",
     [](const arrow::RelationBatches& t, const Extra& x) {
       return none_result(arrow::validate_fold_set_against_relation_batches(x.fold_set, t));
     }},
    {"sample_relation_table_json", "O|O:sample_relation_table_json", kDataOffset,
     "sample_relation_table_json(data, row_offset=0)\n--\n\n"
     "The table as the compact document {\"rows\":[...]}, rows in the given order. Applies the\n"
     "reading rules only; row numbers in messages start at row_offset.",
     [](const arrow::RelationBatches& t, const Extra& x) {
       return text_result(arrow::relation_batches_json(t, x.row_offset));
     }},
    {"check_rows", "O|O:check_rows", kDataOffset,
     "check_rows(data, row_offset=0)\n--\n\n"
     "The reading rules and the rules that judge a row alone (origin and augmented agree,\n"
     "augmentation metadata valid and only on augmented rows, no row its own origin), with\n"
     "row numbers in messages starting at row_offset. The rules across rows (duplicate\n"
     "observation ids, group conflicts, origins naming no observation) are left to the caller.\n"
     "A reading error anywhere wins over a rule that failed on an earlier row.",
     [](const arrow::RelationBatches& t, const Extra& x) {
       return none_result(arrow::check_relation_rows(t, x.row_offset));
     }},
    {"rows_json", "O|O:rows_json", kDataOffset,
     "rows_json(data, row_offset=0)\n--\n\n"
     "The compact texts of the rows in the given order, joined by ROW_SEPARATOR (reading rules\n"
     "applied, row numbers from row_offset). A row's text is also its canonical text: the\n"
     "relation fingerprint is the SHA-256 of ROWS_PREFIX, the texts of all rows ordered by\n"
     "observation_id (byte order) joined by ROW_SEPARATOR, and ROWS_SUFFIX, in hexadecimal.\n"
     "rows_json of an empty table is the empty string.",
     [](const arrow::RelationBatches& t, const Extra& x) {
       return text_result(arrow::relation_rows_json(t, x.row_offset));
     }},
    {"row_lines", "O|O:row_lines", kDataOffset,
     "row_lines(data, row_offset=0)\n--\n\n"
     "The compact texts of the rows in the given order, one per line: as rows_json, joined by\n"
     "ROW_LINE_BREAK, which no compact text holds, so that the text splits into one per row.",
     [](const arrow::RelationBatches& t, const Extra& x) {
       return text_result(arrow::relation_rows_json(t, x.row_offset, arrow::kRowLineBreak));
     }},
};

// The table is released before the outcome becomes a Python result or
// exception: a producer's release callback may run Python code, which must
// not find an exception already set.
PyObject* finish(std::optional<arrow::RelationBatches>& table, Outcome&& out) {
  table.reset();
  if (!out.ok()) {
    raise(out.error());
    return nullptr;
  }
  if (!out.value()) Py_RETURN_NONE;
  return new_str(*out.value());
}

PyObject* call_frame(const FunctionSpec& f, PyObject* args, PyObject* kwargs) {
  PyObject* data = nullptr;
  PyObject* offset = nullptr;
  const char* fold_set = nullptr;
  Py_ssize_t fold_set_size = 0;
  auto** keywords = const_cast<char**>(f.keywords);
  const bool parsed = f.keywords == kFoldSetData
                          ? PyArg_ParseTupleAndKeywords(args, kwargs, f.format, keywords, &fold_set, &fold_set_size, &data)
                          : PyArg_ParseTupleAndKeywords(args, kwargs, f.format, keywords, &data, &offset);
  if (!parsed) return nullptr;
  Extra extra;
  extra.fold_set = std::string_view(fold_set ? fold_set : "", static_cast<std::size_t>(fold_set_size));
  if (offset != nullptr) {
    // A negative offset is refused (OverflowError), not wrapped around.
    const unsigned long long v = PyLong_AsUnsignedLongLong(offset);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    extra.row_offset = v;
  }
  try {
    std::optional<arrow::RelationBatches> table;
    if (!take_table(data, table)) return nullptr;
    return finish(table, f.run(*table, extra));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal fault in nomvik_data._arrow: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal fault in nomvik_data._arrow");
  }
  return nullptr;
}

template <std::size_t I>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame(kFunctions[I], args, kwargs);
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 1> make_methods(std::index_sequence<I...>) {
  return {PyMethodDef{kFunctions[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<I>)),
                      METH_VARARGS | METH_KEYWORDS, kFunctions[I].doc}...,
          PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

auto g_methods = make_methods(std::make_index_sequence<std::size(kFunctions)>{});

int module_exec(PyObject* module) {
  // The classes are _nomvik_data's own objects, so `except` clauses written
  // against either module catch both.
  if (g_classes[0] == nullptr) {
    Ref core(PyImport_ImportModule("_nomvik_data"));
    if (!core) return -1;
    const char* names[4] = {"NomvikDataError", "NomvikDataValidationError", "NomvikDataContractError",
                            "NomvikDataCompatibilityError"};
    PyObject* found[4] = {};
    for (int k = 0; k < 4; ++k) {
      found[k] = PyObject_GetAttrString(core.get(), names[k]);
      if (found[k] == nullptr) {
        for (int j = 0; j < k; ++j) Py_DECREF(found[j]);
        return -1;
      }
    }
    for (int k = 0; k < 4; ++k) g_classes[k] = found[k];
  }
  struct Constant {
    const char* name;
    std::string_view value;
  };
  const Constant constants[] = {
      {"ROWS_PREFIX", arrow::kRowsPrefix},
      {"ROW_SEPARATOR", arrow::kRowSeparator},
      {"ROWS_SUFFIX", arrow::kRowsSuffix},
      {"ROW_LINE_BREAK", arrow::kRowLineBreak},
  };
  for (const Constant& c : constants) {
    Ref value(new_str(c.value));
    if (!value || PyObject_SetAttrString(module, c.name, value.get()) != 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "nomvik_data._arrow",
    "Sample relation tables from Arrow producers (private: use nomvik_data.arrow).\n\n"
    "Every function takes `data`, an object with __arrow_c_stream__ or __arrow_c_array__. Each capsule is\n"
    "consumed once and released on every path. Errors are the exceptions of _nomvik_data.",
    0,
    g_methods.data(),
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__arrow(void) { return PyModuleDef_Init(&g_module); }
