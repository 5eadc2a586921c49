// nomvik_data._relation_rows: the canonical bytes of relation rows, for
// callers that digest a table held in pieces (one piece per partition of a
// distributed table, each written where it lives) with one SHA-256 stream.
//
// canonical_rows(text) reads a sample relation table document and returns
// the list of its rows' compact texts, in document order: the bytes the table
// fingerprint writes for each row. The digest of ROWS_PREFIX + the texts of
// all rows in observation-id order joined by ROWS_SEPARATOR + ROWS_SUFFIX is
// the table's fingerprint. Nothing here
// validates the table: the caller has done so, and a document that cannot be
// read raises ValueError with the reader's message.
//
// fold_set_parts(text) reads a fold set document as the library reads it
// (object or array form, duplicate members refused) and returns
// (id, sample_ids, [(fold_id, train_sample_ids, validation_sample_ids)],
// {sample: group}), so that a caller joining the fold set with a table held
// elsewhere sees exactly the fold set the library judged.
#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x030B0000
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/json.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_json.hpp"

namespace {

using nomvik_data::SampleRelationTable;

PyObject* canonical_rows(PyObject*, PyObject* arg) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
  if (data == nullptr) return nullptr;
  auto table = nomvik_data::json::read_document<SampleRelationTable>(std::string_view(data, size));
  if (!table.ok()) {
    PyErr_SetString(PyExc_ValueError, table.error().message().c_str());
    return nullptr;
  }
  const auto& rows = table.value().rows;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  nomvik_data::json::Writer w;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    w.buffer().clear();
    nomvik_data::json::write(w, rows[k]);
    const std::string& text = w.buffer();
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(k), item);
  }
  return list;
}

PyObject* str_list(const std::vector<nomvik_data::SampleId>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::string_view v = ids[k].view();
    PyObject* s = PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(k), s);
  }
  return list;
}

PyObject* fold_set_parts(PyObject*, PyObject* arg) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
  if (data == nullptr) return nullptr;
  auto read = nomvik_data::json::read_document<nomvik_data::FoldSet>(std::string_view(data, size));
  if (!read.ok()) {
    PyErr_SetString(PyExc_ValueError, read.error().message().c_str());
    return nullptr;
  }
  const nomvik_data::FoldSet& fs = read.value();
  PyObject* folds = PyList_New(static_cast<Py_ssize_t>(fs.folds.size()));
  if (folds == nullptr) return nullptr;
  for (std::size_t k = 0; k < fs.folds.size(); ++k) {
    const auto& f = fs.folds[k];
    PyObject* item = Py_BuildValue("(s#NN)", f.fold_id.data(), static_cast<Py_ssize_t>(f.fold_id.size()),
                                   str_list(f.train_sample_ids), str_list(f.validation_sample_ids));
    if (item == nullptr) {
      Py_DECREF(folds);
      return nullptr;
    }
    PyList_SetItem(folds, static_cast<Py_ssize_t>(k), item);
  }
  PyObject* groups = PyDict_New();
  if (groups == nullptr) {
    Py_DECREF(folds);
    return nullptr;
  }
  for (const auto& [sample, group] : fs.sample_groups) {
    const std::string_view s = sample.view(), g = group.view();
    PyObject* key = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    PyObject* value = PyUnicode_FromStringAndSize(g.data(), static_cast<Py_ssize_t>(g.size()));
    const int rc = (key && value) ? PyDict_SetItem(groups, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(folds);
      Py_DECREF(groups);
      return nullptr;
    }
  }
  return Py_BuildValue("(s#NNN)", fs.id.data(), static_cast<Py_ssize_t>(fs.id.size()), str_list(fs.sample_ids), folds,
                       groups);
}

int module_exec(PyObject* module) {
  if (PyModule_AddStringConstant(module, "ROWS_PREFIX", "{\"rows\":[") < 0) return -1;
  if (PyModule_AddStringConstant(module, "ROWS_SEPARATOR", ",") < 0) return -1;
  if (PyModule_AddStringConstant(module, "ROWS_SUFFIX", "]}") < 0) return -1;
  return 0;
}

PyMethodDef g_methods[] = {
    {"canonical_rows", canonical_rows, METH_O,
     "canonical_rows(text) -> list[str]: the compact text of each row of a relation table, in order."},
    {"fold_set_parts", fold_set_parts, METH_O,
     "fold_set_parts(text) -> (id, sample_ids, [(fold_id, train, validation)], {sample: group})."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "nomvik_data._relation_rows", nullptr, 0, g_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__relation_rows(void) { return PyModuleDef_Init(&g_module); }
