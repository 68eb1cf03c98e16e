// Argument intake
//
// Every function and method is bound as (*args, **kwargs) and matches its
// arguments to its parameters here. The binding library's own dispatch
// answers a call that fits no signature with a TypeError that repeats the
// repr of every argument: a secret key, or every plaintext value of a batch,
// would end up in the message and from there in logs. These messages name
// the function, the argument and the type received, never a value. What an
// argument accepts is still decided by the binding library's type casters,
// exactly as when they were bound by type.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "convert.h"

namespace yalm_python {

[[noreturn]] void raise_type_error(const std::string& message);

// One call's arguments matched to the function's parameters by position and
// keyword, with Python's own messages for a call that does not fit.
class CallArgs {
public:
    struct Param {
        const char* name;
        bool required;
        bool keyword_only = false;  // after every positional parameter
    };

    // `function` as messages name it; `args` from position `first` on (1
    // after the self of a method).
    CallArgs(const char* function, std::vector<Param> params, const py::args& args, size_t first,
             const py::kwargs& kwargs);

    bool given(size_t i) const { return static_cast<bool>(values_[i]); }

    // The argument, or `fallback` when an optional one was not given.
    py::object get(size_t i, py::object fallback = py::none()) const { return values_[i] ? values_[i] : fallback; }

    // The argument as the library's caster for T takes it.
    template <typename T>
    T as(size_t i, const char* expected, bool convert = true) const {
        py::detail::make_caster<T> caster;
        if (!caster.load(values_[i], convert)) wrong_type(i, expected);
        return py::detail::cast_op<T>(std::move(caster));
    }

    // A str, bytes or bytearray as its bytes (a str as UTF-8).
    std::string text(size_t i) const;

    // A list of str, as a std::vector<std::string> parameter takes it (any
    // sequence but a str or bytes; with `convert`, also a set, a generator or
    // a dict view).
    std::vector<std::string> texts(size_t i, bool convert) const;

    // A dict (or other mapping) with str keys, as a std::map<std::string,
    // py::object> parameter takes it.
    std::map<std::string, py::object> text_keyed(size_t i) const;

    // An integer of type Int (bool and objects with __index__ included).
    template <typename Int>
    Int integer(size_t i) const {
        py::detail::make_caster<Int> caster;
        if (caster.load(values_[i], true)) return py::detail::cast_op<Int>(std::move(caster));
        PyErr_Clear();
        if (PyIndex_Check(values_[i].ptr())) {
            auto index = py::reinterpret_steal<py::object>(PyNumber_Index(values_[i].ptr()));
            if (index)
                raise_type_error(function_ + ": " + params_[i].name + " must be an int from " +
                                 std::to_string(std::numeric_limits<Int>::min()) + " to " +
                                 std::to_string(std::numeric_limits<Int>::max()));
        }
        wrong_type(i, "int");
    }

    [[noreturn]] void wrong_type(size_t i, const char* expected) const;

private:
    std::string function_;
    std::vector<Param> params_;
    std::vector<py::object> values_;  // empty where not given
};

// The self of a method called through its class (Writer.close(x)) is
// checked as Python checks it for methods of built-in types.
py::object any_self(const py::args& args, const char* method, const char* cls);

template <typename T>
T& self_as(const py::args& args, const char* method, const char* cls) {
    py::object self = any_self(args, method, cls);
    if (!py::isinstance<T>(self))
        raise_type_error(std::string("descriptor '") + method + "' for '" + cls + "' objects doesn't apply to a '" +
                         Py_TYPE(self.ptr())->tp_name + "' object");
    // An object made by __new__ alone holds no C++ object yet.
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    if (!instance->get_value_and_holder(py::detail::get_type_info(typeid(T))).holder_constructed())
        raise_type_error(std::string(method) + "(): the " + cls + " was never initialized (" + cls +
                         ".__init__() was not called)");
    return self.cast<T&>();
}

using Params = std::vector<CallArgs::Param>;

// A method that takes no arguments: its self, once the call is checked.
template <typename T>
T& no_args(const char* method, const char* cls, const py::args& args, const py::kwargs& kwargs) {
    T& self = self_as<T>(args, method, cls);
    CallArgs(method, Params{}, args, 1, kwargs);
    return self;
}

// __enter__: returns its self, whatever it is, as it always has.
py::object enter(const char* cls, const py::args& args, const py::kwargs& kwargs);

}  // namespace yalm_python
