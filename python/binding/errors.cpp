// The module's own exceptions: see errors.h.
#include "errors.h"

#include <exception>

#include "convert.h"
#include "yalm_error.h"

namespace yalm_python {

namespace {

constexpr const char* kClassesModule = "yalm._errors";
constexpr const char* kClassNames[] = {"YalmError", "CorruptFileError", "AuthenticationError",
                                       "KeyRequiredError", "KeyMismatchError", "SecretKeyMismatchError"};

// The package's class for each kind (defined in python/yalm/_errors.py).
const char* class_name(yalm::ErrorKind kind) {
    switch (kind) {
        case yalm::ErrorKind::Corrupt: return "CorruptFileError";
        case yalm::ErrorKind::Authentication: return "AuthenticationError";
        case yalm::ErrorKind::KeyRequired: return "KeyRequiredError";
        case yalm::ErrorKind::KeyMismatch: return "KeyMismatchError";
    }
    return "YalmError";
}

// A column name from a file, as schema() gives it where it is UTF-8.
py::object column_str(const std::string& name) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
}

void raise_typed(const yalm::Error& e) {
    const py::object cls = py::module_::import(kClassesModule).attr(class_name(e.kind()));
    const py::none none;
    const py::object column = e.column() ? column_str(*e.column()) : py::object(none);
    const py::object row = e.row() ? py::object(py::int_(*e.row())) : py::object(none);
    const py::object path = e.path() ? py::object(path_to_str(*e.path())) : py::object(none);
    const py::object error = cls(e.what(), py::arg("column") = column, py::arg("row") = row, py::arg("path") = path);
    PyErr_SetObject(cls.ptr(), error.ptr());
}

void raise_refused(const ValueRefused& e) {
    const py::object error = py::reinterpret_borrow<py::object>(e.type())(e.what());
    error.attr("column") = py::str(e.column());
    error.attr("row") = py::int_(e.row());
    PyErr_SetObject(e.type(), error.ptr());
}

}  // namespace

void register_errors(py::module_& m) {
    // The classes are defined in Python (keyword arguments, pickling) and
    // offered by this module as well.
    const py::module_ classes = py::module_::import(kClassesModule);
    for (const char* name : kClassNames) m.attr(name) = classes.attr(name);
    py::register_local_exception_translator([](std::exception_ptr p) {
        // Any other exception goes on to the translators after this one.
        try {
            std::rethrow_exception(p);
        } catch (const yalm::Error& e) {
            raise_typed(e);
        } catch (const ValueRefused& e) {
            raise_refused(e);
        }
    });
}

}  // namespace yalm_python
