// Writes the fuzzer's seed corpus: small valid files covering every column
// type, two PQC columns, several row groups and a page boundary, plus the
// secret key they were written for (OUT_DIR/../fuzz-secret-key.bin).
//
// usage: yalm_fuzz_seed OUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "yalm_writer.h"

namespace {

YalmColumnSchema column(const std::string& name, YalmColumnType type, bool pqc = false,
                        uint32_t width = 256) {
    YalmColumnSchema c;
    c.name = name;
    c.type = type;
    c.is_pqc_encrypted = pqc;
    c.max_value_bytes = pqc ? width : 0;
    return c;
}

YalmSchema make_schema(std::vector<YalmColumnSchema> cols) {
    YalmSchema s;
    s.columns = std::move(cols);
    s.column_count = static_cast<uint16_t>(s.columns.size());
    return s;
}

std::vector<std::string> strings(uint32_t n, const std::string& prefix) {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

void write_all_types(const std::string& path, const uint8_t* pk, const std::vector<uint32_t>& groups) {
    YalmSchema schema = make_schema({column("id", YalmColumnType::INT32),
                                     column("big", YalmColumnType::INT64),
                                     column("f32", YalmColumnType::FLOAT32),
                                     column("f64", YalmColumnType::FLOAT64),
                                     column("state", YalmColumnType::STRING),
                                     column("day", YalmColumnType::DATE32),
                                     column("ssn", YalmColumnType::STRING, true),
                                     column("note", YalmColumnType::STRING, true)});
    uint8_t key_id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    YalmWriter w(path, schema, key_id, pk);
    int32_t next_id = 0;
    for (uint32_t n : groups) {
        std::vector<int32_t> ids, days;
        std::vector<int64_t> bigs;
        std::vector<float> f32;
        std::vector<double> f64;
        for (uint32_t i = 0; i < n; ++i, ++next_id) {
            ids.push_back(next_id);
            days.push_back(19000 + next_id);
            bigs.push_back((int64_t{1} << 33) + next_id);
            f32.push_back(next_id * 0.5f);
            f64.push_back(next_id * 1.25);
        }
        std::vector<std::string> states(n, "CA");
        w.write_row_group(n,
                          {pack_int32_column(ids), pack_int64_column(bigs), pack_float32_column(f32),
                           pack_float64_column(f64), pack_string_column(states),
                           pack_date32_column(days)},
                          {strings(n, "ssn-"), strings(n, "n")}, {});
    }
    w.finalize();
}

// A page boundary (4097 rows) with narrow slots keeps the seed small enough
// for the fuzzer to mutate quickly.
void write_page_boundary(const std::string& path, const uint8_t* pk) {
    YalmSchema schema = make_schema({column("id", YalmColumnType::INT32),
                                     column("tag", YalmColumnType::STRING, true, 8)});
    uint8_t key_id[16] = {};
    YalmWriter w(path, schema, key_id, pk);
    const uint32_t n = YALM_ROWS_PER_PAGE + 1;
    std::vector<int32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>(i);
    w.write_row_group(n, {pack_int32_column(ids)}, {strings(n, "t")}, {});
    w.finalize();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path out(argv[1]);
    std::filesystem::create_directories(out);

    std::vector<uint8_t> pk(yalm::crypto::ML_KEM_768_PK_LEN), sk(yalm::crypto::ML_KEM_768_SK_LEN);
    yalm::crypto::kem_keygen(pk.data(), sk.data());
    {
        std::ofstream key(out.parent_path() / "fuzz-secret-key.bin", std::ios::binary | std::ios::trunc);
        key.write(reinterpret_cast<const char*>(sk.data()), static_cast<std::streamsize>(sk.size()));
    }

    write_all_types((out / "seed-empty.yalm").string(), pk.data(), {});
    write_all_types((out / "seed-one-group.yalm").string(), pk.data(), {3});
    write_all_types((out / "seed-three-groups.yalm").string(), pk.data(), {5, 0, 7});
    write_page_boundary((out / "seed-page-boundary.yalm").string(), pk.data());
    write_all_types((out / "seed-plain.yalm").string(), nullptr, {4, 2});
    return 0;
}
