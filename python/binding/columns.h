// Which columns a query returns and which rows it keeps, from the columns
// and filters arguments of the compiled Reader's query() and _query_arrays().
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "yalm_reader.h"
#include "yalm_types.h"

namespace py = pybind11;

namespace yalm_python {

// Which columns a query returns, in output order, and where each one's value
// sits in a result row (its position among the structural or the PQC values).
struct ColumnPick {
    size_t index;  // schema position
    size_t slot;   // position in structural_values or pqc_values
};

// `columns` None: every column, in ascending byte order of the names (the
// order of query()'s dict). Otherwise a sequence of names, returned in that
// order; an unknown name is a KeyError, a name given twice a ValueError.
std::vector<ColumnPick> pick_columns(const YalmSchema& sch, const py::object& columns);

// Which PQC columns a query has to decrypt: those among `picks`.
std::vector<bool> pqc_columns_wanted(const YalmSchema& sch, const std::vector<ColumnPick>& picks);

// A filter as the package hands it over, checked there: None, or a list of
// groups (ORed), each a list of terms (ANDed), each a tuple (schema
// position, op name, list of values) with values int, float or str.
yalm::Filter build_filter(const YalmSchema& sch, const py::object& filters);

}  // namespace yalm_python
