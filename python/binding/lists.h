// Scan results -> Python lists, one row group at a time, with the values and
// errors of converting the rows of query() column by column.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <vector>

#include "codes.h"
#include "memo.h"
#include "yalm_reader.h"
#include "yalm_types.h"

namespace yalm_python {

// The YalmScalarValue alternative of a column type's values; -1 for a type
// code that has none.
int alternative_of(YalmColumnType type);

// The error std::get raises for a value of another alternative: what
// converting such a value row by row raised.
std::exception_ptr wrong_alternative_error();

// One picked column's values, built row group by row group as a scan hands
// them over. When the number of rows is known beforehand the values go
// straight into the final list; otherwise each row group gets a list of its
// own and they are joined at the end. The first value that cannot be
// converted is kept as `error` and ends the column's conversion; it is
// raised only after the whole scan succeeded, as the rows were converted
// only then. Must be used and destroyed with the interpreter lock held.
class ListBuilder {
public:
    ListBuilder() = default;
    ListBuilder(const ListBuilder&) = delete;
    ListBuilder& operator=(const ListBuilder&) = delete;
    ListBuilder(ListBuilder&& other) noexcept;
    ~ListBuilder();

    // Makes the list for `rows` values at once (before the first add).
    void expect(size_t rows);
    // The values of column `col` (at `slot` among the structural or PQC
    // values) in one row group; `codes`, if given, are string_codes() of
    // its structural chunk.
    void add(const YalmColumnSchema& col, size_t slot, const YalmReader::RowGroupColumns& group,
             const StringCodes* codes = nullptr);
    py::list finish();

    std::exception_ptr error;

private:
    void put(size_t k, PyObject* item) {
        PyList_SET_ITEM(target_, static_cast<Py_ssize_t>(base_ + k), item);
    }
    void put_strings(const YalmReader::Strings& values, const uint8_t* missing, size_t n);
    void give_up_expected();
    py::list steal_front();
    void add_structural(YalmColumnType type, const YalmReader::RowGroupColumns::Chunk& chunk, size_t n,
                        const StringCodes* codes);
    template <typename Row>
    PyObject* value_object(Row, const YalmReader::RowGroupColumns::Chunk& chunk, size_t k);
    template <typename Value>
    void add_checked(const YalmReader::RowGroupColumns::Chunk& chunk, size_t n, int want, int have, Value value);

    std::vector<PyObject*> parts_;  // with expect(): the final list first
    size_t total_ = 0;
    size_t capacity_ = 0;  // rows the final list was made for; 0 without expect()
    PyObject* target_ = nullptr;
    size_t base_ = 0;
    std::unique_ptr<ShortStringMemo> strings_ = std::make_unique<ShortStringMemo>();
    std::unique_ptr<IntMemo> ints_ = std::make_unique<IntMemo>();
};

}  // namespace yalm_python
