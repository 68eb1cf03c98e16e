// A batch's Python lists converted and packed into the bytes the core
// writer takes: Section 1 chunks for clear columns, strings for encrypted
// ones.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yalm_types.h"

namespace py = pybind11;

namespace yalm_python {

// A list is used as it is; anything else goes through list(): tuples, ranges
// and generators work, and a non-iterable raises Python's own TypeError.
py::list as_list(const py::object& value);

// With `present` (a nullable column), None is taken as a missing value, as
// for pack_structural.
std::vector<std::string> convert_strings(const YalmColumnSchema& col, const py::list& lst,
                                         std::vector<bool>* present = nullptr);

// Refuses an encrypted value that its slot of `slot_bytes` cannot give back
// as it was.
void check_encrypted_values(const std::string& column, const std::vector<std::string>& values,
                            uint32_t slot_bytes);

// Converts one structural column by its type and packs it into its Section 1
// bytes; `count` receives the number of values. With `present` (a nullable
// column) None is taken as a missing value: `present` receives one flag per
// value, false for each None.
std::vector<uint8_t> pack_structural(const YalmColumnSchema& col, const py::list& lst, size_t& count,
                                     std::vector<bool>* present = nullptr);

// A fixed-width column given as a one-dimensional, contiguous buffer (a
// numpy array, an Arrow buffer, an array.array) whose items are the column
// type's values as they are stored (little-endian, of the type's width and
// kind): its Section 1 bytes, copied at once, and in `count` the number of
// values. Nothing for any other object, which is then taken value by value.
std::optional<std::vector<uint8_t>> pack_buffer(const YalmColumnSchema& col, const py::object& values, size_t& count);

}  // namespace yalm_python
