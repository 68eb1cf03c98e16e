// The errors the module raises as exceptions of its own: the core's typed
// errors (yalm::Error) as the package's classes (yalm._errors), and a value
// of a batch that write_batch refuses as the built-in class its message has
// always had, with the column and row it concerns as attributes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace yalm_python {

// A value of a batch that cannot be stored: raised as `type` (TypeError,
// OverflowError or RuntimeError) with `message` (which names the column and
// the row as value_name() does), and with attributes column and row.
class ValueRefused : public std::runtime_error {
public:
    ValueRefused(PyObject* type, const std::string& column, size_t row, const std::string& message)
        : std::runtime_error(message), type_(type), column_(column), row_(row) {}

    PyObject* type() const { return type_; }
    const std::string& column() const { return column_; }
    size_t row() const { return row_; }

private:
    PyObject* type_;
    std::string column_;
    size_t row_;
};

// Offers the typed error classes in module `m`, and raises the errors above
// as such from every function of the module.
void register_errors(py::module_& m);

}  // namespace yalm_python
