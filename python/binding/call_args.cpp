// Argument intake: see call_args.h.
#include "call_args.h"

#include <algorithm>

namespace yalm_python {

void raise_type_error(const std::string& message) {
    PyErr_Clear();  // a failed conversion's own error may hold the value
    throw py::type_error(message);
}

// `function` as messages name it; `args` from position `first` on (1
// after the self of a method).
CallArgs::CallArgs(const char* function, std::vector<Param> params, const py::args& args, size_t first,
                   const py::kwargs& kwargs)
    : function_(std::string(function) + "()"), params_(std::move(params)), values_(params_.size()) {
    const size_t positional = args.size() > first ? args.size() - first : 0;
    const size_t takes_positional = static_cast<size_t>(
        std::count_if(params_.begin(), params_.end(), [](const Param& p) { return !p.keyword_only; }));
    if (positional > takes_positional && takes_positional < params_.size()) {
        raise_type_error(function_ + " takes " + std::to_string(takes_positional) + " positional arguments but " +
                         std::to_string(positional) + " were given");
    } else if (positional > params_.size()) {
        const size_t given = positional + kwargs.size();
        const size_t required = static_cast<size_t>(
            std::count_if(params_.begin(), params_.end(), [](const Param& p) { return p.required; }));
        std::string takes = params_.empty() ? "no arguments"
                                            : (required < params_.size() ? "at most " : "") +
                                                  std::to_string(params_.size()) +
                                                  (params_.size() == 1 ? " argument" : " arguments");
        raise_type_error(function_ + " takes " + takes + " (" + std::to_string(given) + " given)");
    }
    for (size_t i = 0; i < positional; ++i) values_[i] = args[first + i];
    for (const auto& [key, value] : kwargs) {
        size_t i = 0;
        while (i < params_.size() && PyUnicode_CompareWithASCIIString(key.ptr(), params_[i].name) != 0) ++i;
        if (i == params_.size())
            raise_type_error(function_ + " got an unexpected keyword argument " + py::repr(key).cast<std::string>());
        if (values_[i])
            raise_type_error(function_ + " got multiple values for argument '" + params_[i].name + "'");
        values_[i] = py::reinterpret_borrow<py::object>(value);
    }
    for (size_t i = 0; i < params_.size(); ++i)
        if (params_[i].required && !values_[i])
            raise_type_error(function_ + " missing required argument '" + params_[i].name + "'");
}

// A str, bytes or bytearray as its bytes (a str as UTF-8).
std::string CallArgs::text(size_t i) const {
    py::detail::make_caster<std::string> caster;
    if (caster.load(values_[i], true)) return py::detail::cast_op<std::string>(std::move(caster));
    if (PyUnicode_Check(values_[i].ptr()))
        raise_type_error(function_ + ": " + params_[i].name + " is a str that cannot be encoded as UTF-8");
    wrong_type(i, "str or bytes");
}

// A list of str, as a std::vector<std::string> parameter takes it (any
// sequence but a str or bytes; with `convert`, also a set, a generator or
// a dict view). For a list or tuple the message names the element that
// is not a str.
std::vector<std::string> CallArgs::texts(size_t i, bool convert) const {
    py::detail::make_caster<std::vector<std::string>> caster;
    if (caster.load(values_[i], convert)) return py::detail::cast_op<std::vector<std::string>>(std::move(caster));
    PyErr_Clear();
    PyObject* src = values_[i].ptr();
    if (PyList_Check(src) || PyTuple_Check(src)) {
        const auto items = py::reinterpret_borrow<py::sequence>(src);
        for (size_t k = 0; k < items.size(); ++k) {
            py::object item = items[k];
            if (py::detail::make_caster<std::string>().load(item, true)) continue;
            const std::string element = function_ + ": " + params_[i].name + "[" + std::to_string(k) + "]";
            if (PyUnicode_Check(item.ptr())) raise_type_error(element + " is a str that cannot be encoded as UTF-8");
            raise_type_error(element + " must be str, not " + type_name_of(item));
        }
    }
    wrong_type(i, "a list of str");
}

// A dict (or other mapping) with str keys, as a std::map<std::string,
// py::object> parameter takes it: keys given as bytes count as the names
// they encode, and of two keys naming one column the first counts.
std::map<std::string, py::object> CallArgs::text_keyed(size_t i) const {
    using Map = std::map<std::string, py::object>;
    py::detail::make_caster<Map> caster;
    if (caster.load(values_[i], true)) return py::detail::cast_op<Map>(std::move(caster));
    PyErr_Clear();
    if (PyDict_Check(values_[i].ptr())) {
        for (const auto& entry : py::reinterpret_borrow<py::dict>(values_[i])) {
            const py::handle key = entry.first;
            if (py::detail::make_caster<std::string>().load(key, true)) continue;
            if (PyUnicode_Check(key.ptr()))
                raise_type_error(function_ + ": a key of " + params_[i].name +
                                 " is a str that cannot be encoded as UTF-8");
            raise_type_error(function_ + ": the keys of " + params_[i].name + " must be str, not " +
                             type_name_of(key));
        }
    }
    wrong_type(i, py::hasattr(values_[i], "items") ? "a dict with str keys" : "a dict");
}

void CallArgs::wrong_type(size_t i, const char* expected) const {
    raise_type_error(function_ + ": " + params_[i].name + " must be " + expected + ", not " +
                     type_name_of(values_[i]));
}

py::object any_self(const py::args& args, const char* method, const char* cls) {
    if (args.empty())
        raise_type_error(std::string("descriptor '") + method + "' of '" + cls + "' object needs an argument");
    return args[0];
}

py::object enter(const char* cls, const py::args& args, const py::kwargs& kwargs) {
    py::object self = any_self(args, "__enter__", cls);
    CallArgs("__enter__", Params{}, args, 1, kwargs);
    return self;
}

}  // namespace yalm_python
