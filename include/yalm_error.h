// The errors a caller may want to act on by their kind rather than by their
// text: a damaged file, data or a signature that does not verify, a missing
// key, a key that is not the file's. Each is a std::runtime_error with the
// text of yalm_messages.h, as before, and says which column, row and file it
// concerns where that is known; the Python module raises a class of its own
// for each kind.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace yalm {

enum class ErrorKind : uint8_t {
    Corrupt,         // the file's bytes cannot be what a writer wrote
    Authentication,  // a tag or a signature does not verify (a wrong key included)
    KeyRequired,     // an encrypted column asked for without the secret key
    KeyMismatch,     // the key given is not the file's: their key IDs differ
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    ErrorKind kind() const noexcept { return kind_; }
    const std::optional<std::string>& column() const noexcept { return column_; }
    const std::optional<uint64_t>& row() const noexcept { return row_; }
    const std::optional<std::string>& path() const noexcept { return path_; }

    Error& with_column(std::string column) {
        column_ = std::move(column);
        return *this;
    }
    Error& with_row(uint64_t row) {
        row_ = row;
        return *this;
    }
    // Names the file, unless the error names one already (the place that
    // threw knew better).
    void name_file(const std::string& path) {
        if (!path_) path_ = path;
    }

private:
    ErrorKind kind_;
    std::optional<std::string> column_;
    std::optional<uint64_t> row_;
    std::optional<std::string> path_;
};

// Refuses the file: `message` is one of the "Corrupt file: ..." texts of
// yalm_messages.h, or another text saying that the file is damaged.
[[noreturn]] inline void throw_corrupt(const std::string& message) { throw Error(ErrorKind::Corrupt, message); }

// `fn()`, any Error it throws naming the file at `path`.
template <typename Fn>
auto naming_file(const std::string& path, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (Error& e) {
        e.name_file(path);
        throw;
    }
}

}  // namespace yalm
