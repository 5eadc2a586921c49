// What every extension module of the package shares: an owned reference,
// str construction, and the conversion of a DataError into the Python
// exception it raises. The modules differ only in where they find the four
// exception classes.
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

#include "nomvik_data/error.hpp"

namespace nomvik_data::binding {

// Owned reference that releases itself.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.release();
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

inline PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

enum class ErrorClass { Base, Validation, Contract, Compatibility };
// The class object for one of the four exceptions, or nullptr with a
// Python error set.
using ErrorClassLookup = PyObject* (*)(ErrorClass);

// Raises the exception for one DataError: the class chosen by the
// descriptor's category, carrying the descriptor's attributes. Should
// building the full exception fail, a plain base-class exception carrying
// only the message is raised instead. Takes the interpreter lock if the
// calling thread does not hold it.
void raise_data_error(const DataError& error, ErrorClassLookup classes);

}  // namespace nomvik_data::binding
