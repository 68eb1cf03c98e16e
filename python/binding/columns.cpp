// Columns and predicates of a query: see columns.h.
#include "columns.h"

#include <set>
#include <stdexcept>

namespace yalm_python {

namespace {

// The schema position of every column name; a file with two columns of one
// name cannot answer by name (one name would stand for both).
std::map<std::string, size_t> index_columns(const YalmSchema& sch) {
    std::map<std::string, size_t> by_name;
    for (size_t ci = 0; ci < sch.columns.size(); ++ci) {
        // emplace leaves an existing entry alone and reports false, so the second column of a name
        // is caught here. pick_columns builds this index first, so such a file is refused even
        // when the query names other columns or none.
        if (!by_name.emplace(sch.columns[ci].name, ci).second)
            throw std::runtime_error("Duplicate column name: " + sch.columns[ci].name);
    }
    return by_name;
}

// The slot of each column by schema position, counted separately for clear and PQC columns because
// a result row keeps their values in two vectors. With columns a (clear), b (PQC), c (clear), d
// (PQC) the slots are 0, 0, 1, 1: a slot means nothing without the column's is_pqc_encrypted.
std::vector<size_t> value_slots(const YalmSchema& sch) {
    std::vector<size_t> slots(sch.columns.size());
    size_t struct_pos = 0, pqc_pos = 0;
    for (size_t ci = 0; ci < sch.columns.size(); ++ci)
        slots[ci] = sch.columns[ci].is_pqc_encrypted ? pqc_pos++ : struct_pos++;
    return slots;
}

}  // namespace

std::vector<ColumnPick> pick_columns(const YalmSchema& sch, const py::object& columns) {
    const std::map<std::string, size_t> by_name = index_columns(sch);
    const std::vector<size_t> slots = value_slots(sch);
    std::vector<ColumnPick> picks;
    if (columns.is_none()) {
        // The map iterates in the byte order of its keys, which gives the promised output order;
        // the schema order would differ.
        for (const auto& [name, ci] : by_name) picks.push_back({ci, slots[ci]});
        return picks;
    }
    // Must come before the iterable check, which a str passes too: "ab" would be read as the two
    // columns "a" and "b".
    if (py::isinstance<py::str>(columns) || py::isinstance<py::bytes>(columns))
        throw py::type_error("columns must be a list of column names, not a single string");
    if (!py::isinstance<py::iterable>(columns))
        throw py::type_error("columns must be a list of column names");
    // Schema positions already picked; by_name maps each name to its own position, so a repeated
    // position is a repeated name.
    std::set<size_t> seen;
    for (py::handle item : columns) {
        if (!py::isinstance<py::str>(item)) throw py::type_error("column names must be str");
        const std::string name = py::cast<std::string>(item);
        auto it = by_name.find(name);
        if (it == by_name.end()) throw py::key_error("no column named '" + name + "' in the file");
        if (!seen.insert(it->second).second) throw py::value_error("column '" + name + "' is named twice");
        picks.push_back({it->second, slots[it->second]});
    }
    return picks;
}

// Which PQC columns a query has to decrypt: those among `picks`.
std::vector<bool> pqc_columns_wanted(const YalmSchema& sch, const std::vector<ColumnPick>& picks) {
    // Indexed by schema position, not by slot, and as long as the schema, with false for every
    // clear column.
    std::vector<bool> wanted(sch.columns.size(), false);
    for (const ColumnPick& p : picks)
        if (sch.columns[p.index].is_pqc_encrypted) wanted[p.index] = true;
    return wanted;
}

namespace {

yalm::FilterOp filter_op(const std::string& name) {
    static const std::map<std::string, yalm::FilterOp> ops = {
        {"==", yalm::FilterOp::EQ}, {"!=", yalm::FilterOp::NE},       {"<", yalm::FilterOp::LT},
        {"<=", yalm::FilterOp::LE}, {">", yalm::FilterOp::GT},        {">=", yalm::FilterOp::GE},
        {"in", yalm::FilterOp::IN}, {"not in", yalm::FilterOp::NOT_IN}, {"is_null", yalm::FilterOp::IS_NULL},
        {"is_not_null", yalm::FilterOp::IS_NOT_NULL}};
    auto it = ops.find(name);
    if (it == ops.end()) throw py::value_error("filters: unknown operator");
    return it->second;
}

// The kind is set together with the one member that holds the value: s, f or i.
yalm::FilterValue filter_value(py::handle v) {
    yalm::FilterValue out;
    if (py::isinstance<py::str>(v)) {
        out.kind = yalm::FilterValue::TEXT;
        out.s = py::cast<std::string>(v);
    } else if (py::isinstance<py::float_>(v)) {
        out.kind = yalm::FilterValue::FLOAT;
        out.f = py::cast<double>(v);
    } else if (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v)) {
        // In Python bool is a subclass of int, so it is excluded by hand; True then ends in the
        // TypeError below instead of becoming 1.
        out.kind = yalm::FilterValue::INT;
        py::detail::make_caster<int64_t> caster;
        // The value is known to be an int here, so a failed load means its size: 2**63 is refused,
        // 2**63 - 1 is taken.
        if (!caster.load(v, false)) throw py::value_error("filters: an int value outside the int64 range");
        out.i = py::detail::cast_op<int64_t>(std::move(caster));
    } else {
        throw py::type_error("filters: values must be int, float or str, not " +
                             std::string(Py_TYPE(v.ptr())->tp_name));
    }
    return out;
}

// Checks the type and borrows the same object. Constructing a T from the handle would convert
// instead, so that a str passed as a group would become a list of its characters.
template <typename T>
T checked(py::handle h, const char* what) {
    if (!py::isinstance<T>(h)) throw py::type_error(std::string("filters: ") + what);
    return py::reinterpret_borrow<T>(h);
}

}  // namespace

yalm::Filter build_filter(const YalmSchema& sch, const py::object& filters) {
    yalm::Filter filter;
    // None gives a filter without groups, the same as an empty list does.
    if (filters.is_none()) return filter;
    const auto groups = checked<py::list>(filters, "must be a list of lists of terms");
    for (py::handle g : groups) {
        std::vector<yalm::FilterTerm> terms;
        for (py::handle t : checked<py::list>(g, "a group must be a list of terms")) {
            const auto term = checked<py::tuple>(t, "a term must be a tuple");
            if (term.size() != 3) throw py::value_error("filters: a term must be (column, op, values)");
            yalm::FilterTerm out;
            const auto col = py::cast<size_t>(checked<py::int_>(term[0], "a column must be an int"));
            // Checked at full width before the narrowing below, which would turn position 65536
            // into 0.
            if (col >= sch.columns.size()) throw py::value_error("filters: no such column position");
            out.col_index = static_cast<uint16_t>(col);
            out.op = filter_op(py::cast<std::string>(checked<py::str>(term[1], "an op must be a str")));
            for (py::handle v : checked<py::list>(term[2], "values must be a list")) out.values.push_back(filter_value(v));
            terms.push_back(std::move(out));
        }
        filter.groups.push_back(std::move(terms));
    }
    return filter;
}

}  // namespace yalm_python
