// A small table for tests of interrupted and recovered writes: a clear INT32
// `id` and an encrypted `ssn` whose value is derived from the id, so that
// every row read back can be checked on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader_test_support.h"

namespace id_secret_table {

using yalm_test::column;
using yalm_test::make_schema;
using yalm_reader_test::RowGroupInput;

inline YalmSchema schema() {
    return make_schema({column("id", YalmColumnType::INT32), column("ssn", YalmColumnType::STRING, true, 24)});
}

inline std::string secret(int32_t id) { return "secret-" + std::to_string(id); }

// Rows with ids first, first + 1, ...
inline RowGroupInput group(int32_t first, uint32_t rows) {
    RowGroupInput g;
    g.rows = rows;
    std::vector<int32_t> ids;
    std::vector<std::string> secrets;
    for (uint32_t r = 0; r < rows; ++r) {
        ids.push_back(first + static_cast<int32_t>(r));
        secrets.push_back(secret(first + static_cast<int32_t>(r)));
    }
    g.structural = {pack_int32_column(ids)};
    g.pqc = {secrets};
    return g;
}

}  // namespace id_secret_table
