// The Python module `yalm`: key functions, constants, and the Writer and
// Reader classes over the core library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "yalm_crypto.h"
#include "yalm_reader.h"
#include "yalm_types.h"
#include "yalm_utils.h"
#include "yalm_writer.h"

namespace py = pybind11;

namespace {

std::vector<uint8_t> bytes_to_vec(const py::bytes& b) {
    std::string s = b;  // copies the buffer; raises the pending Python error on failure
    std::vector<uint8_t> v(s.begin(), s.end());
    OPENSSL_cleanse(s.data(), s.size());
    return v;
}

py::bytes vec_to_bytes(const std::vector<uint8_t>& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

py::tuple keygen() {
    std::vector<uint8_t> pk(yalm::crypto::ML_KEM_768_PK_LEN, 0);
    std::vector<uint8_t> sk(yalm::crypto::ML_KEM_768_SK_LEN, 0);
    struct Wipe {
        std::vector<uint8_t>& v;
        ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
    } wipe{sk};
    yalm::crypto::kem_keygen(pk.data(), sk.data());
    return py::make_tuple(vec_to_bytes(pk), vec_to_bytes(sk));
}

py::bytes generate_key_id() {
    uint8_t kid[16];
    yalm::generate_uuid(kid);
    return py::bytes(reinterpret_cast<const char*>(kid), sizeof(kid));
}

}  // namespace

PYBIND11_MODULE(yalm, m) {
    m.doc() = "YALM \u2014 Quantum-Safe Columnar Storage Format\nML-KEM-768 + HKDF-SHA3-256 + AES-256-GCM";

    m.def("keygen", &keygen, "Generate an ML-KEM-768 keypair.\nReturns (public_key_bytes, secret_key_bytes)");
    m.def("generate_key_id", &generate_key_id, "Generate a random 16-byte key ID");

    // Writer and Reader are registered here, in that order.

    m.attr("ML_KEM_768_PK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_PK_LEN));
    m.attr("ML_KEM_768_SK_LEN") = py::int_(static_cast<int64_t>(yalm::crypto::ML_KEM_768_SK_LEN));
    m.attr("ROWS_PER_PAGE") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_PAGE));
    m.attr("ROWS_PER_RG") = py::int_(static_cast<int64_t>(YALM_ROWS_PER_ROW_GROUP));
}
