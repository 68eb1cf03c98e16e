// yalm._rekey, the compiled part of yalm.rekey (python/yalm/_rekey.py, which
// picks the keys and writes through a temporary file): the core's rekey with
// the interpreter lock released, interruptible by Ctrl-C between row groups
// and pages. Its arguments are checked here by type and length only, and its
// messages name arguments, never their values.
#include <fcntl.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "binding/call_args.h"
#include "binding/convert.h"
#include "binding/process.h"
#include "yalm_crypto.h"
#include "yalm_messages.h"
#include "yalm_rekey.h"
#include "yalm_sign.h"
#include "yalm_types.h"

namespace py = pybind11;
using namespace yalm_python;

namespace {

// The bytes of argument `i`, read in place: bytes are immutable and the
// call's arguments hold a reference, so they stay valid without the
// interpreter lock.
const uint8_t* key_bytes(const CallArgs& a, size_t i, const char* name, size_t length) {
    const py::bytes value = a.as<py::bytes>(i, "bytes", false);
    if (static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())) != length)
        throw std::runtime_error(std::string(name) + " must be " + std::to_string(length) + " bytes");
    return reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value.ptr()));
}

// A path given as str: bytes would be taken for a path too, and a key passed
// in its place would then be shown in the message of a file not found.
std::string path_arg(const CallArgs& a, size_t i) {
    if (!PyUnicode_Check(a.get(i).ptr())) a.as<py::str>(i, "str", false);  // raises the TypeError
    return a.as<std::string>(i, "str");
}

}  // namespace

void register_rekey(py::module_& m) {
    m.def(
        "_rekey",
        [](const py::args& args, const py::kwargs& kwargs) {
            const CallArgs a("_rekey",
                             Params{{"in_path", true}, {"out_path", true}, {"secret_key", true},
                                              {"public_key", true}, {"key_id", true}, {"signing_key", false},
                                              {"out_fd", false, true}},
                             args, 0, kwargs);
            const std::string in_path = path_arg(a, 0);
            const std::string out_path = path_arg(a, 1);
            refuse_nul_in_path(in_path);
            refuse_nul_in_path(out_path);
            const uint8_t* sk = key_bytes(a, 2, "secret_key", yalm::crypto::ML_KEM_768_SK_LEN);
            const uint8_t* pk = key_bytes(a, 3, "public_key", yalm::crypto::ML_KEM_768_PK_LEN);
            const uint8_t* kid = key_bytes(a, 4, "key_id", YALM_KEY_ID_LEN);
            const uint8_t* signing_key = a.get(5).is_none() ? nullptr
                                         : key_bytes(a, 5, "signing_key", yalm::crypto::ML_DSA_65_SK_LEN);
            const int out_fd = a.get(6).is_none() ? -1 : a.integer<int>(6);
            py::gil_scoped_release release;
            const size_t signing_key_len = signing_key ? yalm::crypto::ML_DSA_65_SK_LEN : 0;
            // Written through a duplicate of the caller's descriptor, which
            // the core owns; out_path is then never opened by name.
            const int own = out_fd < 0 ? -1 : ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
            if (out_fd >= 0 && own < 0) throw std::runtime_error(yalm::msg::cannot_open_file(out_path));
            // Only reading the input raises a typed error: it names that file.
            yalm::naming_file(in_path, [&] {
                if (own < 0) yalm::rekey(in_path, out_path, sk, pk, kid, check_signals, signing_key, signing_key_len);
                else yalm::rekey(in_path, own, out_path, sk, pk, kid, check_signals, signing_key, signing_key_len);
            });
        },
        "_rekey(in_path: str, out_path: str, secret_key: bytes, public_key: bytes, key_id: bytes, "
        "signing_key: bytes | None = None, *, out_fd: int | None = None) -> None\n\n"
        "Write at out_path the file at in_path re-encrypted for another key pair (see yalm.rekey),\n"
        "signed with signing_key when given, else unsigned; with out_fd (a read-write descriptor\n"
        "of out_path), through it, out_path not being opened by name.\n");
}
