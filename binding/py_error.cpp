#include "py_error.hpp"

#include <cmath>
#include <string>

#include "nomvik_data/json.hpp"

namespace nomvik_data::binding {

namespace {

bool set_str_attr(PyObject* obj, const char* name, std::string_view value) {
  Ref v(new_str(value));
  return v && PyObject_SetAttrString(obj, name, v.get()) == 0;
}

PyObject* py_object(const nomvik_data::json::Object& object);

// A generic value as the Python object json.loads would make of its text:
// non-finite numbers are written as null, so they come back as None.
PyObject* py_value(const nomvik_data::json::Value& v) {
  using Type = nomvik_data::json::Value::Type;
  switch (v.type()) {
    case Type::Null: Py_RETURN_NONE;
    case Type::Bool: return PyBool_FromLong(v.as_bool());
    case Type::UInt: return PyLong_FromUnsignedLongLong(v.as_uint());
    case Type::Int: return PyLong_FromLongLong(v.as_int());
    case Type::Double:
      if (!std::isfinite(v.as_double())) Py_RETURN_NONE;
      return PyFloat_FromDouble(v.as_double());
    case Type::String: return new_str(v.as_string());
    case Type::Array: {
      Ref list(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& item : v.as_array()) {
        Ref x(py_value(item));
        if (!x || PyList_Append(list.get(), x.get()) != 0) return nullptr;
      }
      return list.release();
    }
    case Type::Object: return py_object(v.as_object());
  }
  Py_RETURN_NONE;
}

PyObject* py_object(const nomvik_data::json::Object& object) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, item] : object) {
    Ref k(new_str(key));
    Ref x(py_value(item));
    if (!k || !x || PyDict_SetItem(dict.get(), k.get(), x.get()) != 0) return nullptr;
  }
  return dict.release();
}

// Builds the exception instance with its descriptor attributes; nullptr on
// any failure (the Python error is left set). Each text is made, handed to
// Python and its C++ copy released before the next is made: an error that
// quotes a huge input holds that text in several attributes, and keeping
// every intermediate copy alive at once would multiply the memory of the
// failure further.
PyObject* build_exception(nomvik_data::DataErrorDescriptor& d, ErrorClassLookup classes) {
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
  Ref context(py_object(d.context));
  if (!context || PyObject_SetAttrString(exc.get(), "context", context.get()) != 0) return nullptr;
  if (!set_str_attr(exc.get(), "context_json", nomvik_data::context_json(d.context))) return nullptr;
  if (PyObject_SetAttrString(exc.get(), "descriptor_json", descriptor.get()) != 0) return nullptr;
  return exc.release();
}

}  // namespace

void raise_data_error(const DataError& error, ErrorClassLookup classes) {
  PyGILState_STATE gil = PyGILState_Ensure();
  nomvik_data::DataErrorDescriptor d = error.descriptor();
  PyObject* exc = build_exception(d, classes);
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
