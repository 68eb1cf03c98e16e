// Facts of the core that the pure-Python part of the package works with, so
// that it states none of them a second time: the column types, the zstd
// levels, the ML-DSA-65 key lengths and the signer ID of a verify key. All
// private (underscored): they are not part of the documented API.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "yalm_column_types.h"
#include "yalm_compression.h"
#include "yalm_sign.h"
#include "yalm_signature.h"

namespace py = pybind11;

namespace {

// (lowest, highest) of a type whose values are integers, else None.
template <typename Row>
py::object integer_range() {
    using Value = typename Row::value_type;
    if constexpr (std::is_integral_v<Value>)
        return py::make_tuple(static_cast<int64_t>(std::numeric_limits<Value>::min()),
                              static_cast<int64_t>(std::numeric_limits<Value>::max()));
    else
        return py::none();
}

template <typename... Rows>
py::tuple column_type_rows(std::tuple<Rows...>*) {
    return py::make_tuple(py::make_tuple(Rows::name, static_cast<int>(Rows::code), Rows::width,
                                         integer_range<Rows>())...);
}

}  // namespace

void register_facts(py::module_& m) {
    // (name, code, width, (lowest, highest) or None) of each column type, in
    // the table's order; width 0 for variable-length values.
    m.attr("_COLUMN_TYPES") = column_type_rows(static_cast<yalm::column_types::All*>(nullptr));
    m.attr("_ZSTD_MIN_LEVEL") = py::int_(YALM_ZSTD_MIN_LEVEL);
    m.attr("_ZSTD_MAX_LEVEL") = py::int_(YALM_ZSTD_MAX_LEVEL);
    m.attr("_ZSTD_DEFAULT_LEVEL") = py::int_(YALM_ZSTD_DEFAULT_LEVEL);
    m.attr("_ML_DSA_65_PK_LEN") = py::int_(yalm::crypto::ML_DSA_65_PK_LEN);
    m.attr("_ML_DSA_65_SK_LEN") = py::int_(yalm::crypto::ML_DSA_65_SK_LEN);
    m.attr("_SIGNER_ID_LEN") = py::int_(yalm::signature::SIGNER_ID_LEN);
    // Callers check the key's type and length first, with their own message.
    m.def(
        "_verify_key_id",
        [](const py::bytes& verify_key) {
            const std::string key = verify_key;
            const yalm::signature::SignerId id =
                yalm::signature::verify_key_id(reinterpret_cast<const uint8_t*>(key.data()), key.size());
            return py::bytes(reinterpret_cast<const char*>(id.data()), id.size());
        },
        py::arg("verify_key"), "The signer ID of an ML-DSA-65 verify key: the first bytes of SHAKE-256 of it.");
}
