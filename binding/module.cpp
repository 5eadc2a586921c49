// The _nomvik_data extension module, written against the limited C API so one
// wheel serves every CPython from 3.11 on.
//
// Every exported function is one entry of the function table (functions.hpp):
// its name, parameters and a core call. The single call frame here binds the
// arguments, borrows them as UTF-8, calls the core and turns its Result into
// a Python object or exception.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "functions.hpp"
#include "py_error.hpp"
#include "nomvik_data/error.hpp"
#include "nomvik_data/json.hpp"

namespace {

using nomvik_data::DataError;
using nomvik_data::binding::FunctionSpec;
using nomvik_data::binding::kFunctions;
using nomvik_data::binding::Outcome;
using nomvik_data::binding::Ref;
using nomvik_data::binding::new_str;

// ---------------------------------------------------------------------------
// Exception classes: created once per process, each under its own guard.
// A thread waiting on a guard releases the interpreter lock so that the
// creating thread can take it.

class OnceClass {
 public:
  using Create = PyObject* (*)();
  explicit OnceClass(Create create) : create_(create) {}

  PyObject* get() {
    if (ready_.load(std::memory_order_acquire)) return cls_;
    PyThreadState* ts = PyEval_SaveThread();
    std::call_once(once_, [&] {
      PyEval_RestoreThread(ts);
      // A failure leaves its Python error on this thread for the caller.
      cls_ = create_();
      ready_.store(cls_ != nullptr, std::memory_order_release);
      ts = PyEval_SaveThread();
    });
    PyEval_RestoreThread(ts);
    if (cls_ == nullptr && !PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "_nomvik_data: exception class could not be created");
    return cls_;
  }

 private:
  Create create_;
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  PyObject* cls_ = nullptr;
};

PyObject* create_base_error();
PyObject* create_validation_error();
PyObject* create_contract_error();
PyObject* create_compatibility_error();
PyObject* create_internal_fault();

OnceClass g_base_error(create_base_error);
OnceClass g_validation_error(create_validation_error);
OnceClass g_contract_error(create_contract_error);
OnceClass g_compatibility_error(create_compatibility_error);
OnceClass g_internal_fault(create_internal_fault);

PyObject* new_exception(const char* qualified_name, PyObject* base) {
  return PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
}
PyObject* create_base_error() { return new_exception("_nomvik_data.NomvikDataError", PyExc_Exception); }
PyObject* create_derived(const char* name) {
  PyObject* base = g_base_error.get();
  return base ? new_exception(name, base) : nullptr;
}
PyObject* create_validation_error() { return create_derived("_nomvik_data.NomvikDataValidationError"); }
PyObject* create_contract_error() { return create_derived("_nomvik_data.NomvikDataContractError"); }
PyObject* create_compatibility_error() { return create_derived("_nomvik_data.NomvikDataCompatibilityError"); }
// A broken invariant inside the module: derived from BaseException so that
// ordinary `except Exception` handlers do not swallow it.
PyObject* create_internal_fault() {
  return new_exception("_nomvik_data.NomvikDataInternalFault", PyExc_BaseException);
}

PyObject* error_class(nomvik_data::binding::ErrorClass which) {
  using nomvik_data::binding::ErrorClass;
  switch (which) {
    case ErrorClass::Validation: return g_validation_error.get();
    case ErrorClass::Contract: return g_contract_error.get();
    case ErrorClass::Compatibility: return g_compatibility_error.get();
    case ErrorClass::Base: break;
  }
  return g_base_error.get();
}

void py_core_error(const DataError& error) { nomvik_data::binding::raise_data_error(error, error_class); }

void raise_internal_fault(const char* what) {
  PyObject* cls = g_internal_fault.get();
  if (cls == nullptr) return;
  std::string msg = std::string("internal fault in _nomvik_data: ") + what;
  Ref text(new_str(msg));
  if (text) PyErr_SetObject(cls, text.get());
}

// ---------------------------------------------------------------------------
// Argument binding

// Attaches a note to the exception currently being raised.
void add_note_to_current(const std::string& note) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    Ref add_note(PyObject_GetAttrString(value, "add_note"));
    Ref args(PyTuple_New(1));
    PyObject* text = new_str(note);
    if (add_note && args && text) {
      PyTuple_SetItem(args.get(), 0, text);
      Ref r(PyObject_Call(add_note.get(), args.get(), nullptr));
    } else {
      Py_XDECREF(text);
    }
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

void type_error(const std::string& msg) { PyErr_SetString(PyExc_TypeError, msg.c_str()); }

std::string quoted_list(const char* const* names, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k != 0) {
      if (n > 2) out.push_back(',');
      out.append(k == n - 1 ? " and " : " ");
    }
    out.append("'").append(names[k]).append("'");
  }
  return out;
}

// Binds positional and keyword arguments to the parameters; bound[] receives
// borrowed references (nullptr for an absent argument).
bool bind_arguments(const FunctionSpec& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) {
  const std::string name = std::string(f.name) + "()";
  const std::size_t count = f.nparams;
  if (static_cast<std::size_t>(nargs) > count) {
    const char* was = nargs == 1 ? "was" : "were";
    if (f.nrequired != count)
      type_error(name + " takes from " + std::to_string(f.nrequired) + " to " + std::to_string(count) +
                 " positional arguments but " + std::to_string(nargs) + " " + was + " given");
    else
      type_error(name + " takes " + std::to_string(count) + " positional arguments but " + std::to_string(nargs) +
                 " " + was + " given");
    return false;
  }
  for (Py_ssize_t k = 0; k < nargs; ++k) bound[k] = args[k];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      Py_ssize_t len = 0;
      const char* key_text = PyUnicode_AsUTF8AndSize(key, &len);
      if (key_text == nullptr) return false;
      std::string_view kw(key_text, static_cast<std::size_t>(len));
      std::size_t idx = count;
      for (std::size_t p = 0; p < count; ++p)
        if (kw == f.params[p].name) idx = p;
      if (idx == count) {
        type_error(name + " got an unexpected keyword argument '" + std::string(kw) + "'");
        return false;
      }
      if (bound[idx] != nullptr) {
        type_error(name + " got multiple values for argument '" + std::string(kw) + "'");
        return false;
      }
      bound[idx] = args[nargs + k];
    }
  }
  const char* missing[nomvik_data::binding::kMaxParams];
  std::size_t nmissing = 0;
  for (std::size_t p = 0; p < f.nrequired; ++p)
    if (bound[p] == nullptr) missing[nmissing++] = f.params[p].name;
  if (nmissing != 0) {
    type_error(name + " missing " + std::to_string(nmissing) + " required positional argument" +
               (nmissing == 1 ? ": " : "s: ") + quoted_list(missing, nmissing));
    return false;
  }
  return true;
}

// Borrows the UTF-8 text of a str argument.
bool to_text(const FunctionSpec& f, std::size_t p, PyObject* obj, std::optional<std::string_view>& out) {
  const std::string note = std::string("while processing '") + f.params[p].name + "'";
  if (!(PyType_GetFlags(Py_TYPE(obj)) & Py_TPFLAGS_UNICODE_SUBCLASS)) {
    if (obj == Py_None) {
      type_error("'None' is not an instance of 'str'");
    } else {
      Ref qualname(PyType_GetQualName(Py_TYPE(obj)));
      const char* tn = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
      if (tn == nullptr) {
        PyErr_Clear();
        tn = "?";
      }
      type_error(std::string("'") + tn + "' object is not an instance of 'str'");
    }
    add_note_to_current(note);
    return false;
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
  if (text == nullptr) {
    add_note_to_current(note);
    return false;
  }
  out.emplace(text, static_cast<std::size_t>(len));
  return true;
}

PyObject* finish(Outcome&& out) {
  if (!out.ok()) {
    py_core_error(out.error());
    return nullptr;
  }
  if (!out.value().has_value()) Py_RETURN_NONE;
  return new_str(*out.value());
}

template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown exception");
  }
  return nullptr;
}

// The core touches no Python object, so the interpreter lock is released
// while it works and other Python threads (other calls among them) run
// meanwhile. The texts it reads are the UTF-8 buffers of the argument str
// objects, which the caller keeps alive until the call returns, and str
// objects never change. The lock is taken back before anything is turned into
// Python objects, an exception escaping the core included.
//
// Below a few kilobytes of input a call takes about as long as handing the
// lock over, and releasing it would only invite a busy Python thread to keep
// this one waiting for the next switch interval: such calls keep the lock.
constexpr std::size_t kReleaseLockFrom = 8 * 1024;

class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

Outcome call_core(const FunctionSpec& f, const nomvik_data::binding::Args& texts) {
  std::size_t size = 0;
  for (const auto& text : texts)
    if (text) size += text->size();
  if (size < kReleaseLockFrom) return f.call(texts);
  LockReleased released;
  return f.call(texts);
}

PyObject* call_frame(const FunctionSpec& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* bound[nomvik_data::binding::kMaxParams] = {};
    if (!bind_arguments(f, args, nargs, kwnames, bound)) return nullptr;
    // Every argument is converted before any document is read, so a type
    // error on a later argument wins over a malformed earlier document.
    nomvik_data::binding::Args texts{};
    for (std::size_t p = 0; p < f.nparams; ++p) {
      if (bound[p] == nullptr) continue;
      if (f.params[p].optional && bound[p] == Py_None) continue;
      if (!to_text(f, p, bound[p], texts[p])) return nullptr;
    }
    return finish(call_core(f, texts));
  });
}

template <std::size_t I>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame(kFunctions[I], args, nargs, kwnames);
}

// version() answers with one string made when the module is first executed:
// callers check it on hot paths, and decoding the text anew on every call
// would cost more than the call itself. Like the exception classes it lives
// for the whole process (the module serves a single interpreter).
PyObject* g_version = nullptr;

template <std::size_t I>
PyObject* noargs_entry(PyObject*, PyObject*) {
  if constexpr (std::string_view(kFunctions[I].name) == "version") {
    Py_INCREF(g_version);
    return g_version;
  } else {
    return guarded([]() -> PyObject* { return finish(kFunctions[I].call(nomvik_data::binding::Args{})); });
  }
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> make_method_defs(std::index_sequence<I...>) {
  return {PyMethodDef{
      kFunctions[I].name,
      kFunctions[I].nparams == 0 ? reinterpret_cast<PyCFunction>(noargs_entry<I>)
                                 : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<I>)),
      kFunctions[I].nparams == 0 ? METH_NOARGS : (METH_FASTCALL | METH_KEYWORDS), nullptr}...};
}

// The method definitions live for the whole process (functions point to
// them). CPython finds a builtin's text signature only when the docstring
// starts with the function's name: "name(params)\n--\n\n" gives
// __text_signature__ "(params)" and __doc__ None.
std::array<PyMethodDef, kFunctions.size()>& method_defs() {
  static std::array<std::string, kFunctions.size()> docs = [] {
    std::array<std::string, kFunctions.size()> d;
    for (std::size_t k = 0; k < kFunctions.size(); ++k)
      d[k] = std::string(kFunctions[k].name) + nomvik_data::binding::text_signature(kFunctions[k]) + "\n--\n\n";
    return d;
  }();
  static std::array<PyMethodDef, kFunctions.size()> defs = [] {
    auto d = make_method_defs(std::make_index_sequence<kFunctions.size()>{});
    for (std::size_t k = 0; k < d.size(); ++k) d[k].ml_doc = docs[k].c_str();
    return d;
  }();
  return defs;
}

// ---------------------------------------------------------------------------
// Module body

bool add_export(PyObject* module, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(module, name, value) != 0) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  Ref text(PyUnicode_FromString(name));
  return text && PyList_Append(all.get(), text.get()) == 0;
}

// The exception classes are created once per process and belong to the
// interpreter that created them; sharing them with another interpreter would
// mix objects between interpreters. The module therefore serves the first
// interpreter that imports it and refuses the others.
std::atomic<std::int64_t> g_owner_interpreter{-1};

bool claim_interpreter() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return false;
  std::int64_t expected = -1;
  if (g_owner_interpreter.compare_exchange_strong(expected, id) || expected == id) return true;
  PyErr_SetString(PyExc_ImportError,
                  "_nomvik_data can only be imported by one interpreter per process; it is already in use by "
                  "another interpreter");
  return false;
}

int module_exec(PyObject* module) {
  if (!PyType_IsSubtype(Py_TYPE(module), &PyModule_Type)) {
    PyErr_SetString(PyExc_TypeError, "_nomvik_data: the execution slot was not given a module");
    return -1;
  }
  if (!claim_interpreter()) return -1;
  if (g_version == nullptr) {
    g_version = PyUnicode_InternFromString(std::string(nomvik_data::api::kVersion).c_str());
    if (g_version == nullptr) return -1;
  }
  struct ClassEntry {
    const char* name;
    OnceClass* cls;
  };
  const ClassEntry classes[] = {
      {"NomvikDataError", &g_base_error},
      {"NomvikDataValidationError", &g_validation_error},
      {"NomvikDataContractError", &g_contract_error},
      {"NomvikDataCompatibilityError", &g_compatibility_error},
  };
  for (const auto& c : classes) {
    PyObject* cls = c.cls->get();
    if (cls == nullptr || !add_export(module, c.name, cls)) return -1;
  }
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (auto& def : method_defs()) {
    Ref fn(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn || !add_export(module, def.ml_name, fn.get())) return -1;
  }
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_nomvik_data",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__nomvik_data(void) { return PyModuleDef_Init(&g_module); }
