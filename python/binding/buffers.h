// Scan results -> compact column buffers for the data-frame path: a
// fixed-width column as one bytearray of its values, a string column as
// Arrow's (offsets, bytes), without a Python object per value.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "columns.h"
#include "yalm_reader.h"

namespace yalm_python {

using RowGroups = std::vector<YalmReader::RowGroupColumns>;

// The compact form of a column for the data-frame path, or None where only
// the list will do.
py::object column_buffer(const YalmSchema& sch, const ColumnPick& pick, const RowGroups& groups, size_t total,
                         bool strings_as_buffers);

}  // namespace yalm_python
