// Private functions of the compiled module that reach the ML-DSA-65
// primitives (yalm_sign.h), so that the tests can check them against an
// independent implementation, and the private method through which the
// package's Reader verifies signed files (verify_key=; the Writer takes its
// signing key at construction). Not part of the documented API.
//
// Like every function of the module they take (*args, **kwargs) and check
// their arguments here: a call that fits no signature never gets the binding
// library's message that repeats the repr of every argument (a secret key).
// Messages name the function, the argument and the type received, never a
// value.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "binding/reader.h"
#include "binding/writer.h"
#include "yalm_sign.h"

namespace py = pybind11;

namespace {

// Positional arguments only, as many as `names`.
void expect_args(const char* function, std::initializer_list<const char*> names, const py::args& args,
                 const py::kwargs& kwargs) {
    const std::string f = std::string(function) + "()";
    if (!kwargs.empty()) throw py::type_error(f + " takes no keyword arguments");
    if (args.size() != names.size())
        throw py::type_error(f + " takes exactly " + std::to_string(names.size()) +
                             (names.size() == 1 ? " argument (" : " arguments (") + std::to_string(args.size()) +
                             " given)");
}

// A bytes argument, read in place: bytes are immutable and `args` holds a
// reference, so the buffer stays valid with the GIL released.
struct ByteView {
    const uint8_t* data;
    size_t size;
};

ByteView bytes_arg(const char* function, const char* name, const py::args& args, size_t i) {
    PyObject* o = args[i].ptr();
    if (!PyBytes_Check(o))
        throw py::type_error(std::string(function) + "(): " + name + " must be bytes, not " + Py_TYPE(o)->tp_name);
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
}

py::bytes to_bytes(const uint8_t* data, size_t size) { return py::bytes(reinterpret_cast<const char*>(data), size); }

// A method added to an existing class, as class_::def adds one.
template <typename Fn>
void add_method(py::object cls, const char* name, Fn&& fn, const std::string& doc) {
    cls.attr(name) = py::cpp_function(std::forward<Fn>(fn), py::name(name), py::is_method(cls),
                                      py::sibling(py::getattr(cls, name, py::none())), py::doc(doc.c_str()));
}

}  // namespace

namespace yalm_python {

void PyYalmReader::verify_signature(const uint8_t* verify_key, size_t len) {
    with_reader([&](YalmReader& r) {
        r.verify_signature(verify_key, len);
        // The file is loaded again as signed: what was kept from the first
        // load goes with it.
        schema_ = r.schema();
        total_rows_ = r.total_rows();
    });
}

void PyYalmReader::check_every_block() {
    with_reader([](YalmReader& r) { r.check_every_block(); });
}

}  // namespace yalm_python

void register_signing(py::module_& m) {
    const std::string module = m.attr("__name__").cast<std::string>();
    add_method(
        m.attr("Reader"), "_verify_signature",
        [](const py::args& args, const py::kwargs& kwargs) {
            expect_args("_verify_signature", {"self", "verify_key"}, args, kwargs);
            auto& r = args[0].cast<yalm_python::PyYalmReader&>();
            const ByteView key = bytes_arg("_verify_signature", "verify_key", args, 1);
            r.verify_signature(key.data, key.size);
        },
        "_verify_signature(self: " + module + ".Reader, verify_key: bytes) -> None\n\n"
        "Raise RuntimeError unless the file is signed and its signature verifies under\n"
        "this ML-DSA-65 verify key (1952 bytes). Reads the signature and digest table\n"
        "only; from then on every read is checked against the signed digests.\n");
    add_method(
        m.attr("Reader"), "_check_every_block",
        [](const py::args& args, const py::kwargs& kwargs) {
            expect_args("_check_every_block", {"self"}, args, kwargs);
            args[0].cast<yalm_python::PyYalmReader&>().check_every_block();
        },
        "_check_every_block(self: " + module + ".Reader) -> None\n\n"
        "After _verify_signature: raise RuntimeError unless every block of the file still\n"
        "matches its signed digest. Reads the whole file.\n");

    m.def("_mldsa_keygen", [](const py::args& args, const py::kwargs& kwargs) {
        expect_args("_mldsa_keygen", {}, args, kwargs);
        yalm::crypto::SigKeyPair pair = [] {
            py::gil_scoped_release release;
            return yalm::crypto::sig_keygen();
        }();
        return py::make_tuple(to_bytes(pair.public_key.data(), pair.public_key.size()),
                              to_bytes(pair.secret_key.data(), pair.secret_key.size()));
    });
    m.def("_mldsa_sign", [](const py::args& args, const py::kwargs& kwargs) {
        expect_args("_mldsa_sign", {"secret_key", "message"}, args, kwargs);
        const ByteView sk = bytes_arg("_mldsa_sign", "secret_key", args, 0);
        const ByteView message = bytes_arg("_mldsa_sign", "message", args, 1);
        std::vector<uint8_t> signature;
        {
            py::gil_scoped_release release;
            signature = yalm::crypto::sig_sign(sk.data, sk.size, message.data, message.size);
        }
        return to_bytes(signature.data(), signature.size());
    });
    m.def("_mldsa_verify", [](const py::args& args, const py::kwargs& kwargs) {
        expect_args("_mldsa_verify", {"public_key", "message", "signature"}, args, kwargs);
        const ByteView pk = bytes_arg("_mldsa_verify", "public_key", args, 0);
        const ByteView message = bytes_arg("_mldsa_verify", "message", args, 1);
        const ByteView signature = bytes_arg("_mldsa_verify", "signature", args, 2);
        py::gil_scoped_release release;
        return yalm::crypto::sig_verify(pk.data, pk.size, message.data, message.size, signature.data, signature.size);
    });
}
