// The fixed texts of the errors the core raises (std::runtime_error and
// friends), each defined once: the code throws them from here and the tests
// compare against them from here. A text with a variable part is a small
// function that builds it.
#pragma once

#include <cstddef>
#include <string>

namespace yalm {
namespace msg {

inline std::string string_value_too_long(size_t bytes) {
    return "String value too long: " + std::to_string(bytes) + " bytes";
}

}  // namespace msg
}  // namespace yalm
