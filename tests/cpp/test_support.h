// Helpers shared by the C++ tests: a temporary directory removed with its
// contents, whole-file reads and writes of byte images, schema builders, and
// whether the build runs under AddressSanitizer.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "yalm_messages.h"
#include "yalm_types.h"

// The error texts the tests expect, from the core's catalogue.
namespace msg = yalm::msg;

namespace yalm_test {

using Bytes = std::vector<uint8_t>;

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "yalm-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline YalmColumnSchema column(const std::string& name, YalmColumnType type, bool pqc = false,
                               uint32_t slot_width = 0, bool nullable = false) {
    YalmColumnSchema c;
    c.name = name;
    c.type = type;
    c.is_pqc_encrypted = pqc;
    c.max_value_bytes = slot_width;
    c.nullable = nullable;
    return c;
}

inline YalmSchema make_schema(std::vector<YalmColumnSchema> columns) {
    YalmSchema s;
    s.column_count = static_cast<uint16_t>(columns.size());
    s.columns = std::move(columns);
    return s;
}

}  // namespace yalm_test

// Memory figures mean little under AddressSanitizer (its quarantine and
// shadow), so tests that bound memory only report there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YALM_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(YALM_TEST_UNDER_ASAN)
#define YALM_TEST_UNDER_ASAN 1
#endif
