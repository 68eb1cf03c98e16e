// Helpers shared by the C++ tests: a temporary directory removed with its
// contents, whole-file reads and writes of byte images, schema builders, the
// test key pairs, an error's text, checks run in a forked child, and whether
// the build runs under AddressSanitizer.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "yalm_crypto.h"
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

struct KeyPair {
    Bytes public_key = Bytes(yalm::crypto::ML_KEM_768_PK_LEN);
    Bytes secret_key = Bytes(yalm::crypto::ML_KEM_768_SK_LEN);
    KeyPair() { yalm::crypto::kem_keygen(public_key.data(), secret_key.data()); }
};

// The key pair the test files are written for, and an unrelated one.
inline const KeyPair& file_keys() {
    static const KeyPair keys;
    return keys;
}
inline const KeyPair& other_keys() {
    static const KeyPair keys;
    return keys;
}

// Throws std::runtime_error(what) unless `ok`: a check that also works in a
// forked child, where gtest assertions are not available.
inline void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// The text of the std::runtime_error that `f` throws; empty when it throws
// none.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Runs `body` in a forked child with SIGXFSZ ignored (a file size limit then
// fails the write instead of ending the process) and returns the child's
// exit code: 0 when body returned, 1 when it threw (the child prints what),
// 128 + the signal when one ended it. Run no worker threads in the child:
// it has only the thread that forked, and locks the others held stay held.
inline int run_in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        int rc = 0;
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child check failed: %s\n", e.what());
            rc = 1;
        } catch (...) {
            rc = 2;
        }
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
