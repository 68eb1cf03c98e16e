// yalm.Reader: see reader.h.
#include "reader.h"

#include <algorithm>
#include <limits>

#include "buffers.h"
#include "columns.h"
#include "lists.h"
#include "pipeline.h"
#include "prefault.h"
#include "yalm_column_types.h"
#include "yalm_crypto.h"

namespace yalm_python {

namespace {

// A statistics value (8 bytes as stored) as the Python value of its column
// type; None for a type that has no statistics.
py::object stat_value(YalmColumnType type, const uint8_t* bytes) {
    if (yalm::find_column_type(static_cast<uint8_t>(type)) == nullptr) return py::none();
    return yalm::visit_column_type(type, [bytes](auto row) -> py::object {
        using Row = decltype(row);
        if constexpr (!Row::has_bounds)
            return py::none();
        else
            return py::cast(Row::load(bytes));
    });
}


// One row group of info(): its place and size, the statistics per column and
// the encrypted pages of each PQC column that has pages in it (a column
// without pages is left out, so that info() stays in proportion to the
// file's tables). `names` are the schema's column names, made once.
py::dict row_group_info(const YalmSchema& schema, const std::vector<py::str>& names,
                        const YalmReader::Layout::RowGroup& rg) {
    py::dict statistics, pages;
    for (const YalmReader::Layout::ColumnStatistics& se : rg.statistics) {
        const YalmColumnSchema& col = schema.columns[se.col_index];
        py::dict entry;
        entry["min"] = se.has_min ? stat_value(col.type, se.min_bytes) : py::none();
        entry["max"] = se.has_max ? stat_value(col.type, se.max_bytes) : py::none();
        statistics[names[se.col_index]] = entry;
    }
    for (const auto& [col, count] : rg.pqc_pages) pages[names[col]] = count;
    py::dict g;
    g["index"] = rg.index;
    g["rows"] = rg.rows;
    g["offset"] = rg.offset;
    g["bytes"] = rg.bytes;
    g["section1_bytes"] = rg.section1_bytes;
    g["section2_bytes"] = rg.section2_bytes;
    g["statistics"] = statistics;
    g["pqc_pages"] = pages;
    return g;
}

// The bytes of the file and of each of its parts.
py::dict size_info(const YalmReader::Layout& layout) {
    py::dict sizes;
    sizes["file"] = layout.file;
    sizes["header"] = layout.header;
    sizes["schema"] = layout.schema;
    sizes["key_reference"] = layout.key_reference;
    sizes["metadata"] = layout.metadata;
    sizes["row_groups"] = layout.row_group_bytes;
    sizes["offset_table"] = layout.offset_table;
    sizes["manifest"] = layout.manifest;
    sizes["statistics"] = layout.statistics;
    sizes["footer"] = layout.footer;
    return sizes;
}

}  // namespace

PyYalmReader::PyYalmReader(const std::string& path, const YalmReaderOptions& options) : path_(path) {
    refuse_nul_in_path(path);
    py::gil_scoped_release release;
    reader_ = std::make_unique<YalmReader>(path, options);
    reader_->set_interruption_check(check_signals);
    // Fixed once the file is open; kept here so that they can be used
    // without the lock and still named by repr() after close().
    schema_ = reader_->schema();
    total_rows_ = reader_->total_rows();
}

void PyYalmReader::set_secret_key(const py::bytes& sk) {
    process_.ensure_here("Reader");
    std::vector<uint8_t> sk_vec = bytes_to_vec(sk);
    WipeOnExit wipe{sk_vec};
    if (sk_vec.size() != yalm::crypto::ML_KEM_768_SK_LEN)
        throw std::runtime_error("secret_key must be " + std::to_string(yalm::crypto::ML_KEM_768_SK_LEN) +
                                 " bytes");
    with_reader([&](YalmReader& r) { r.set_secret_key(sk_vec.data()); });
}

uint64_t PyYalmReader::total_rows() {
    process_.ensure_here("Reader");
    ensure_open();
    return total_rows_;
}

py::list PyYalmReader::schema() {
    process_.ensure_here("Reader");
    ensure_open();
    py::list result;
    for (const YalmColumnSchema& col : schema_.columns) {
        py::dict d;
        d["name"] = decode_utf8_str(col.name);
        d["encrypted"] = py::bool_(col.is_pqc_encrypted);
        d["nullable"] = py::bool_(col.nullable);
        d["max_bytes"] = py::int_(col.max_value_bytes);
        d["type"] = py::str(type_name(col.type));
        result.append(d);
    }
    return result;
}

namespace {

// What a query reads: the filter, the PQC columns to decrypt (those picked),
// and where the scan counts what it did.
YalmReader::QueryScope query_scope(const YalmSchema& schema, const std::vector<ColumnPick>& picks,
                                   const py::object& filters, YalmReader::Counts& counts) {
    YalmReader::QueryScope scope;
    scope.filter = build_filter(schema, filters);
    scope.counts = &counts;
    scope.decrypt_columns = pqc_columns_wanted(schema, picks);
    return scope;
}

// Rows of a query from which its result's object arenas are mapped ahead
// (PopulatedArenas).
constexpr uint64_t kPopulatedArenasRows = 65536;

}  // namespace

py::dict PyYalmReader::query(const py::object& columns, const py::object& filters) {
    process_.ensure_here("Reader");
    ensure_open();
    const std::vector<ColumnPick> picks = pick_columns(schema_, columns);
    YalmReader::Counts counts;
    YalmReader::QueryScope scope = query_scope(schema_, picks, filters, counts);
    std::vector<ListBuilder> lists(picks.size());
    // Declared before the lists' conversion begins and ended after it, with
    // the interpreter lock held either way.
    std::optional<PopulatedArenas> arenas;
    with_reader([&](YalmReader& r) {
        // Without predicates every row comes back: the lists can be made
        // at their final size.
        const std::optional<uint64_t> rows =
            scope.filter.empty() ? r.rows_without_predicates(scope) : std::nullopt;
        const bool pipelined = scope.filter.empty() && r.row_group_offsets().size() >= 2;
        // Enough rows come back to fill many object arenas: the arenas come
        // with their pages mapped (the last one, partly used, costs at most
        // an arena's pages more).
        const bool many = rows && *rows >= kPopulatedArenasRows && !picks.empty();
        if (rows && *rows > 0 && !pipelined) {
            py::gil_scoped_acquire acquire;
            if (many) arenas.emplace();
            for (ListBuilder& list : lists) list.expect(*rows);
        }
        if (!pipelined) {
            // A filtered query converts what passes as the scan hands it over:
            // too little, as a rule, to be worth a thread of its own; nor is a
            // single row group, whose conversion nothing could overlap.
            uint64_t s2_bytes = 0;
            r.scan({}, s2_bytes, 0, std::numeric_limits<uint64_t>::max(), scope,
                   [&](YalmReader::RowGroupColumns& group) {
                       py::gil_scoped_acquire acquire;
                       for (size_t p = 0; p < picks.size(); ++p)
                           lists[p].add(schema_.columns[picks[p].index], picks[p].slot, group);
                   });
            last_counts_ = counts;
            last_decoded_bytes_ = r.decoded_bytes();
            return;
        }
        // A whole file: the scan runs on a thread of its own. The picked
        // clear string columns with few distinct values are coded on it
        // when it has time to spare, else here.
        const auto prepare = [&](ScannedGroup& group) {
            group.codes.resize(group.columns.chunks.size());
            for (const ColumnPick& pick : picks)
                if (!schema_.columns[pick.index].is_pqc_encrypted && pick.slot < group.columns.chunks.size())
                    group.codes[pick.slot] = string_codes(group.columns.chunks[pick.slot]);
        };
        // The result lists are made (and their memory taken from the
        // system) while the first row group is read.
        const auto make_lists = [&] {
            if (many) arenas.emplace();
            if (rows && *rows > 0)
                for (ListBuilder& list : lists) list.expect(*rows);
        };
        scan_pipelined(r, scope, prepare, [&](ScannedGroup& group) {
            if (group.codes.empty()) prepare(group);
            for (size_t p = 0; p < picks.size(); ++p) {
                const ColumnPick& pick = picks[p];
                const YalmColumnSchema& col = schema_.columns[pick.index];
                const bool coded = !col.is_pqc_encrypted && pick.slot < group.codes.size() && group.codes[pick.slot];
                lists[p].add(col, pick.slot, group.columns, coded ? &*group.codes[pick.slot] : nullptr);
            }
        }, make_lists);
        last_counts_ = counts;
        last_decoded_bytes_ = r.decoded_bytes();
    });
    for (ListBuilder& list : lists)
        if (list.error) std::rethrow_exception(list.error);
    py::dict out;
    for (size_t p = 0; p < picks.size(); ++p)
        out[decode_utf8_str(schema_.columns[picks[p].index].name)] = lists[p].finish();
    return out;
}

py::tuple PyYalmReader::query_arrays(const py::object& columns, const std::optional<std::vector<uint32_t>>& row_groups,
                                     bool strings_as_buffers, const py::object& filters) {
    process_.ensure_here("Reader");
    ensure_open();
    const std::vector<ColumnPick> picks = pick_columns(schema_, columns);
    YalmReader::Counts counts;
    YalmReader::QueryScope scope = query_scope(schema_, picks, filters, counts);
    scope.row_groups = row_groups;
    RowGroups groups;
    size_t total = 0;
    with_reader([&](YalmReader& r) {
        uint64_t s2_bytes = 0;
        r.scan({}, s2_bytes, 0, std::numeric_limits<uint64_t>::max(), scope,
               [&](YalmReader::RowGroupColumns& group) {
                   total += group.rows.size();
                   groups.push_back(std::move(group));
               });
        last_counts_ = counts;
        last_decoded_bytes_ = r.decoded_bytes();
    });
    py::list data;
    for (const ColumnPick& p : picks) {
        py::object buffer = column_buffer(schema_, p, groups, total, strings_as_buffers);
        if (buffer.is_none()) {
            ListBuilder list;
            for (const YalmReader::RowGroupColumns& group : groups)
                list.add(schema_.columns[p.index], p.slot, group);
            if (list.error) std::rethrow_exception(list.error);
            buffer = list.finish();
        }
        data.append(buffer);
    }
    return py::make_tuple(total, data);
}

py::list PyYalmReader::row_groups_passing(const py::object& filters) {
    process_.ensure_here("Reader");
    ensure_open();
    const yalm::Filter filter = build_filter(schema_, filters);
    const std::vector<uint32_t> kept = with_reader([&](YalmReader& r) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < r.row_group_offsets().size(); ++i)
            if (!r.statistics_exclude(i, filter)) out.push_back(static_cast<uint32_t>(i));
        return out;
    });
    py::list result;
    for (uint32_t i : kept) result.append(i);
    return result;
}

py::dict PyYalmReader::last_scan() const {
    py::dict out;
    out["row_groups_skipped"] = last_counts_.row_groups_skipped;
    out["values_decrypted"] = last_counts_.values_decrypted;
    out["blocks_decoded"] = last_counts_.blocks_decoded;
    out["bytes_decoded"] = last_decoded_bytes_;
    return out;
}

py::dict PyYalmReader::info() {
    struct Snapshot {
        YalmFileHeader header;
        YalmKeyRefBlock key_ref;
        YalmReader::Layout layout;
        size_t pages = 0;
        std::optional<yalm::signature::Block> signature;
    } snap = with_reader([](YalmReader& r) {
        Snapshot s;
        s.header = r.file_header();
        s.key_ref = r.key_reference();
        s.layout = r.describe();
        s.pages = r.manifest().size();
        s.signature = r.signature();
        return s;
    });
    const YalmReader::Layout& layout = snap.layout;

    std::vector<py::str> names;
    names.reserve(schema_.columns.size());
    for (const YalmColumnSchema& col : schema_.columns) names.push_back(decode_utf8_str(col.name));
    py::list row_groups;
    for (const YalmReader::Layout::RowGroup& rg : layout.row_groups)
        row_groups.append(row_group_info(schema_, names, rg));

    py::dict out;
    out["path"] = path_to_str(path_);
    out["version"] = std::to_string(snap.header.version_major) + "." + std::to_string(snap.header.version_minor);
    out["file_uuid"] = py::bytes(reinterpret_cast<const char*>(snap.header.file_uuid), YALM_UUID_LEN).attr("hex")();
    out["key_id"] = py::bytes(reinterpret_cast<const char*>(snap.key_ref.key_id), YALM_KEY_ID_LEN).attr("hex")();
    const uint32_t kem_algorithm = snap.key_ref.kem_algorithm;
    out["kem_algorithm"] = kem_algorithm == YALM_KEM_ML_KEM_768 ? std::string("ML-KEM-768")
                                                                 : "unknown (" + std::to_string(kem_algorithm) + ")";
    out["total_rows"] = uint64_t{snap.header.total_rows};
    // A version-2 file's clear chunks are zstd frames (or stored, where that
    // was smaller).
    out["compression"] = snap.header.version_major == YALM_VERSION_MAJOR_COMPRESSED ? py::object(py::str("zstd"))
                                                                                    : py::object(py::none());
    out["columns"] = schema();
    // How each encrypted column is sealed: "value" (a slot per value) or
    // "page" (a page's values as one message).
    py::dict modes;
    for (size_t c = 0; c < schema_.columns.size(); ++c)
        if (schema_.columns[c].is_pqc_encrypted) modes[names[c]] = schema_.columns[c].sealed_pages() ? "page" : "value";
    out["pqc_modes"] = modes;
    out["row_groups"] = row_groups;
    out["pqc_pages"] = snap.pages;
    out["sizes"] = size_info(layout);
    if (snap.signature) {
        py::dict signature;
        signature["algorithm"] = "ML-DSA-65";
        signature["key_id"] =
            py::bytes(reinterpret_cast<const char*>(snap.signature->signer_id.data()), yalm::signature::SIGNER_ID_LEN)
                .attr("hex")();
        out["signature"] = signature;
    } else {
        out["signature"] = py::none();
    }
    return out;
}

py::object PyYalmReader::metadata_payload() {
    const std::vector<uint8_t> payload = with_reader([](YalmReader& r) { return r.metadata(); });
    if (payload.empty()) return py::none();
    return py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
}

void PyYalmReader::close() {
    process_.ensure_here("Reader");
    if (busy_here()) throw std::runtime_error("Reader is busy with a query on this thread");
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    reader_.reset();
}

bool PyYalmReader::closed() {
    if (!process_.here()) return reader_ == nullptr;  // no thread there could change it
    if (busy_here()) return false;  // open: this thread's query is using it
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    return reader_ == nullptr;
}

std::string PyYalmReader::repr() {
    std::string text = "<yalm.Reader " + py::repr(path_to_str(path_)).cast<std::string>() +
                       " rows=" + std::to_string(total_rows_) + " columns=" + names_repr(schema_, false) +
                       " encrypted=" + names_repr(schema_, true);
    if (!process_.here()) return text + process_.repr_suffix();
    bool open = false, has_key = false;
    if (busy_here()) {  // this thread's query holds the lock and the reader
        open = true;
        has_key = reader_->has_secret_key();
    } else {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        open = reader_ != nullptr;
        has_key = open && reader_->has_secret_key();
    }
    if (!open) return text + " closed>";
    return text + (has_key ? " secret_key=set" : " secret_key=unset") + " open>";
}

}  // namespace yalm_python
