#include "py_error.hpp"

#include <optional>
#include <string>

#include "nomvik_data/json.hpp"

namespace nomvik_data::binding {

namespace {

bool set_str_attr(PyObject* obj, const char* name, std::string_view value) {
  Ref v(new_str(value));
  return v && PyObject_SetAttrString(obj, name, v.get()) == 0;
}

// The `context` attribute: the standard json module, imported on every
// raise, reads context_json back, so a caller who replaces json.loads sees
// its result here. nullptr (with the Python error set) on any failure.
PyObject* loads_context(PyObject* context_text) {
  Ref name(new_str("json"));
  if (!name) return nullptr;
  Ref module(PyImport_Import(name.get()));
  if (!module) return nullptr;
  Ref loads(PyObject_GetAttrString(module.get(), "loads"));
  if (!loads) return nullptr;
  Ref args(PyTuple_New(1));
  if (!args) return nullptr;
  Py_INCREF(context_text);
  PyTuple_SetItem(args.get(), 0, context_text);
  return PyObject_Call(loads.get(), args.get(), nullptr);
}

// Sets the error's place on the exception: `path` (the rendered JSON path, or
// None where no single place is meant) and `offset` (the byte of the text
// where a reading error stopped, else None). False with the Python error set.
bool set_location(PyObject* exc, const nomvik_data::DataError& error) {
  Ref path;
  if (error.path()) {
    path = Ref(new_str(error.path()->text()));
    if (!path) return false;
  } else {
    path = Ref(Py_NewRef(Py_None));
  }
  Ref offset;
  if (const std::optional<std::size_t> at = error.offset()) {
    offset = Ref(PyLong_FromSize_t(*at));
    if (!offset) return false;
  } else {
    offset = Ref(Py_NewRef(Py_None));
  }
  return PyObject_SetAttrString(exc, "path", path.get()) == 0 &&
         PyObject_SetAttrString(exc, "offset", offset.get()) == 0;
}

// Builds the exception instance with its descriptor attributes; nullptr on
// any failure (the Python error is left set). Each text is made, handed to
// Python and its C++ copy released before the next is made: an error that
// quotes a huge input holds that text in several attributes, and keeping
// every intermediate copy alive at once would multiply the memory of the
// failure further.
PyObject* build_exception(nomvik_data::DataErrorDescriptor& d, const nomvik_data::DataError& error,
                          ErrorClassLookup classes) {
  PyObject* cls;
  if (d.category == "validation") cls = classes(ErrorClass::Validation);
  else if (d.category == "data") cls = classes(ErrorClass::Contract);
  else if (d.category == "compatibility") cls = classes(ErrorClass::Compatibility);
  else cls = classes(ErrorClass::Base);
  if (cls == nullptr) return nullptr;

  Ref descriptor(new_str(nomvik_data::descriptor_json(d)));
  if (!descriptor) return nullptr;

  Ref args(PyTuple_New(1));
  if (!args) return nullptr;
  PyObject* msg = new_str(d.message);
  if (msg == nullptr) return nullptr;
  PyTuple_SetItem(args.get(), 0, msg);
  std::string().swap(d.message);
  Ref exc(PyObject_Call(cls, args.get(), nullptr));
  if (!exc) return nullptr;

  if (!set_str_attr(exc.get(), "category", d.category) || !set_str_attr(exc.get(), "code", d.code) ||
      !set_str_attr(exc.get(), "severity", d.severity) ||
      !set_str_attr(exc.get(), "remediation_hint", d.remediation_hint))
    return nullptr;
  Ref context_text(new_str(nomvik_data::context_json(d.context)));
  if (!context_text) return nullptr;
  d.context = nomvik_data::json::Object{};
  Ref context(loads_context(context_text.get()));
  if (!context || PyObject_SetAttrString(exc.get(), "context", context.get()) != 0) return nullptr;
  if (PyObject_SetAttrString(exc.get(), "context_json", context_text.get()) != 0) return nullptr;
  if (PyObject_SetAttrString(exc.get(), "descriptor_json", descriptor.get()) != 0) return nullptr;
  if (!set_location(exc.get(), error)) return nullptr;
  return exc.release();
}

}  // namespace

void raise_data_error(const DataError& error, ErrorClassLookup classes) {
  PyGILState_STATE gil = PyGILState_Ensure();
  nomvik_data::DataErrorDescriptor d = error.descriptor();
  PyObject* exc = build_exception(d, error, classes);
  if (exc != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  } else {
    PyErr_Clear();
    PyObject* base = classes(ErrorClass::Base);
    if (base != nullptr) {
      Ref msg(new_str(error.message()));
      if (msg) PyErr_SetObject(base, msg.get());
    }
  }
  PyGILState_Release(gil);
}


}  // namespace nomvik_data::binding
