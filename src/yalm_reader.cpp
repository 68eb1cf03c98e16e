// YalmReader: the query driver. A scan reads only what it uses: the chunk
// heads of Section 1, the chunks a predicate tests, the matching rows'
// values, and of each PQC page the slots of its matching rows (near ones in
// one read). Row groups go through the scan a few at once, each in stages
// run as batches of tasks on a few threads (yalm_parallel.h): its Section 1
// read and filtered, the rounds of decryption a filter on PQC columns needs,
// then the decryption of the rows that pass, one page per task; they are
// handed over in file order.
//
// Opening is in yalm_reader_open.cpp, the clear columns in
// yalm_reader_clear_columns.cpp and yalm_reader_clear_filter.cpp, the
// decryption of pages in yalm_reader_decryption.cpp, terms on PQC columns in
// yalm_reader_encrypted_filter.cpp.
#include "yalm_reader.h"
#include "yalm_messages.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "yalm_bounds.h"
#include "yalm_parallel.h"
#include "yalm_reader_internal.h"
#include "yalm_utils.h"

using namespace yalm::reader_detail;

namespace {

// Threads from which a filtered scan prepares row groups on the team, several
// at once: with fewer, the calling thread preparing the next group while a
// helper decrypts keeps both busy.
constexpr unsigned kThreadsForGroupsAhead = 3;
// Row groups on their way through such a scan at once, at most: each holds
// its matching rows' values and, while it is prepared, the chunks its filter
// reads.
constexpr size_t kGroupsOnTheirWay = 12;
// Row groups on their way through a scan whose calling thread prepares them:
// one decrypted while the next is prepared.
constexpr size_t kGroupsPreparedHere = 2;

bool has_pqc_term(const YalmSchema& schema, const yalm::Filter& filter) {
    for (const std::vector<yalm::FilterTerm>& group : filter.groups)
        for (const yalm::FilterTerm& t : group)
            if (t.col_index < schema.columns.size() && schema.columns[t.col_index].is_pqc_encrypted) return true;
    return false;
}

}  // namespace

// A row group on its way through a scan: where it is, what its preparation
// counted, the error it met (or the error of finding its span), and its
// stage.
struct YalmReader::GroupAhead {
    enum Stage : uint8_t { PREPARING, FILTERING, DECRYPTING, DONE };
    size_t position = 0;  // in the offset table
    GroupSpan span;
    PreparedGroup group;
    Counts counts;
    std::exception_ptr error;
    Stage stage = PREPARING;
};

// One scan's groups on their way, and the team's batches in the order they
// were started, which is the order finish() takes them in: the preparation
// of some groups, or a stage of one.
struct YalmReader::Flight {
    struct Step {
        std::vector<GroupAhead*> groups;
        GroupAhead::Stage stage;
    };
    const QueryScope& scope;
    const yalm::Filter& filter;
    const std::vector<YalmPredicate>& callbacks;
    uint64_t& s2_bytes_read;
    // Which row groups the scan takes (scan_span), and how.
    std::vector<bool> in_scope;
    const std::vector<yalm::FilterTerm>* skip_terms = nullptr;
    uint64_t start_row = 0, max_rows = 0;
    bool ahead = false;  // prepared on the team
    size_t window = 0;   // on their way at once, at most
    size_t next = 0;         // offset table position of the next row group to look at
    bool spans_end = false;  // a span failed: no row group after it is looked at
    uint64_t rows_seen = 0;
    uint64_t rows_kept = 0;  // by the groups whose rows are decided
    // Declared before the team, which waits for its helpers when an error
    // unwinds the stack.
    std::vector<std::unique_ptr<GroupAhead>> owned;
    std::vector<GroupAhead*> idle;
    std::deque<GroupAhead*> order;  // taken and not yet handed over, in file order
    std::vector<Scratch> scratch;
    yalm::TaskTeam team;
    std::deque<Step> steps;

    Flight(const QueryScope& s, const yalm::Filter& f, const std::vector<YalmPredicate>& c, uint64_t& s2,
           unsigned threads)
        : scope(s), filter(f), callbacks(c), s2_bytes_read(s2), scratch(threads), team(threads, s.caller_busy) {}

    bool more(size_t row_groups) const { return !spans_end && next < row_groups && rows_kept < max_rows; }

    GroupAhead* take(size_t position) {
        if (idle.empty()) {
            owned.push_back(std::make_unique<GroupAhead>());
            idle.push_back(owned.back().get());
        }
        GroupAhead* a = idle.back();
        idle.pop_back();
        a->position = position;
        a->counts = Counts();
        a->error = nullptr;
        a->stage = GroupAhead::PREPARING;
        order.push_back(a);
        return a;
    }
};

// Row groups go through the scan a few at once (`window`), taken in file
// order on the calling thread (headers, statistics, interruption checks).
// Each is prepared (Section 1 read, rows filtered, decryption planned): on
// the calling thread while the team decrypts the group before it, or, for a
// filtered scan with threads to spare, as tasks of the team, several groups
// at once (the reading and testing of chunks, not the decryption, then
// bounds the scan). A filter on PQC columns then decrypts in rounds; last,
// the pages of the rows that pass are decrypted. Each stage is a batch of
// the team's tasks, finished in the order started; the groups are handed
// over on the calling thread in file order. The first error in file order is
// the scan's: every group before the failed one is handed over first, and
// its own error, if any, comes first.
void YalmReader::scan(const std::vector<YalmPredicate>& predicates,
                      uint64_t& out_section2_bytes_read, uint64_t start_row, uint64_t max_rows,
                      const QueryScope& scope, const Consumer& consume) {
    decoded_bytes_ = 0;
    if (max_rows == 0) return;
    yalm::Filter filter;
    std::vector<yalm::FilterTerm> skip_terms;
    std::vector<YalmPredicate> callbacks;
    fold_predicates(predicates, scope.filter, filter, skip_terms, callbacks);
    const unsigned threads = options_.threads != 0 ? options_.threads : yalm::parallel_threads();
    Flight f(scope, filter, callbacks, out_section2_bytes_read, threads);
    f.in_scope = scope_mask(scope);
    f.skip_terms = &skip_terms;
    f.start_row = start_row;
    f.max_rows = max_rows;
    const bool unlimited = max_rows == std::numeric_limits<uint64_t>::max();
    f.ahead = unlimited && threads >= kThreadsForGroupsAhead && (!filter.empty() || !callbacks.empty());
    // Under a row limit, what a group keeps must be known before the next
    // is prepared: with terms on PQC columns, only once it has been decrypted.
    f.window = f.ahead ? std::min<size_t>(threads - 1, kGroupsOnTheirWay)
               : !unlimited && has_pqc_term(schema_, filter) ? 1
                                                             : kGroupsPreparedHere;
    // A group is handed over as soon as its stage ends, so that the next one
    // is prepared while the team decrypts the one after it.
    for (;;) {
        take_groups(f);
        if (!f.steps.empty()) finish_stage(f);
        hand_over(f, consume);
        if (f.steps.empty() && (!f.order.empty() || !f.more(rg_offsets_.size()))) break;
    }
}

// Takes the next row groups the scan reads, in file order, while fewer than
// the window are on their way, and prepares them: here, or on the team.
void YalmReader::take_groups(Flight& f) {
    std::vector<GroupAhead*> batch;
    while (f.order.size() < f.window && f.more(rg_offsets_.size())) {
        if (interruption_check_) interruption_check_();
        const size_t i = f.next++;
        std::optional<GroupSpan> span;
        std::exception_ptr error;
        try {
            span = scan_span(i, f.in_scope, f.start_row, f.filter, *f.skip_terms, f.scope, f.rows_seen);
        } catch (...) {
            error = std::current_exception();
            f.spans_end = true;
        }
        if (!span && !error) continue;
        GroupAhead* a = f.take(i);
        a->span = span.value_or(GroupSpan{});
        a->error = error;
        if (error) {
            a->stage = GroupAhead::DONE;
        } else if (f.ahead) {
            batch.push_back(a);
        } else {
            try {
                prepare_group(a->group, rg_offsets_[i], row_group_end(i), a->span.rows, a->span.first_row,
                              f.max_rows - f.rows_kept, f.callbacks, f.filter, f.scope, a->span.section1_padding,
                              &a->counts);
            } catch (...) {
                a->error = std::current_exception();
            }
            start_stage(f, *a);
        }
    }
    if (!batch.empty()) team_prepare(f, batch);
}

// Starts preparing `batch` on the team, one task per group.
void YalmReader::team_prepare(Flight& f, const std::vector<GroupAhead*>& batch) {
    f.team.start(batch.size(), [this, batch, &f](size_t k, unsigned) {
        GroupAhead& a = *batch[k];
        try {
            prepare_group(a.group, rg_offsets_[a.position], row_group_end(a.position), a.span.rows,
                          a.span.first_row, std::numeric_limits<uint64_t>::max(), f.callbacks, f.filter, f.scope,
                          a.span.section1_padding, &a.counts);
        } catch (...) {
            a.error = std::current_exception();
        }
    });
    f.steps.push_back(Flight::Step{batch, GroupAhead::PREPARING});
}

// The next stage of a group whose stage before has finished: a round of a
// filter on PQC columns, or the decryption of the rows that pass; done
// when it has failed or keeps no row.
void YalmReader::start_stage(Flight& f, GroupAhead& a) {
    PreparedGroup& g = a.group;
    if (!a.error) {
        try {
            if (g.encrypted && plan_filter_round(g)) {
                a.stage = GroupAhead::FILTERING;
            } else {
                if (g.encrypted) take_values(g, g.chunks, f.scope, &a.counts);
                f.rows_kept += g.columns.rows.size();
                a.stage = g.columns.rows.empty() ? GroupAhead::DONE : GroupAhead::DECRYPTING;
            }
        } catch (...) {
            a.error = std::current_exception();
        }
    }
    if (a.error) a.stage = GroupAhead::DONE;
    if (a.stage == GroupAhead::DONE) return;
    PreparedGroup* p = &g;
    f.team.start(g.tasks.size(), [this, p, &f](size_t task, unsigned worker) {
        decrypt_page(*p, task, f.scratch[worker]);
    });
    f.steps.push_back(Flight::Step{{&a}, a.stage});
}

// Finishes the oldest batch of the team and moves its groups on.
void YalmReader::finish_stage(Flight& f) {
    Flight::Step step = std::move(f.steps.front());
    f.steps.pop_front();
    f.team.finish(interruption_check_);
    for (GroupAhead* a : step.groups) {
        if (step.stage == GroupAhead::PREPARING) {
            start_stage(f, *a);
            continue;
        }
        try {
            if (step.stage == GroupAhead::FILTERING)
                finish_filter_round(a->group, f.s2_bytes_read, f.scope.counts);
            else
                finish_group(a->group, f.s2_bytes_read, f.scope.counts);
        } catch (...) {
            a->error = std::current_exception();
        }
        if (step.stage == GroupAhead::FILTERING)
            start_stage(f, *a);
        else
            a->stage = GroupAhead::DONE;
    }
}

// Hands over the groups done at the front of the file order, and raises the
// error of the first that failed (the team's end stops the rest).
void YalmReader::hand_over(Flight& f, const Consumer& consume) {
    while (!f.order.empty() && f.order.front()->stage == GroupAhead::DONE) {
        GroupAhead* a = f.order.front();
        if (f.scope.counts) f.scope.counts->blocks_decoded += a->counts.blocks_decoded;
        if (a->error) std::rethrow_exception(a->error);
        f.order.pop_front();
        if (!a->group.columns.rows.empty()) consume(a->group.columns);
        a->group.reset();
        f.idle.push_back(a);
    }
}

// Indexed by offset table position: whether the scope takes the row group;
// empty when it takes all.
std::vector<bool> YalmReader::scope_mask(const QueryScope& scope) const {
    std::vector<bool> in_scope;
    if (!scope.row_groups) return in_scope;
    in_scope.assign(rg_offsets_.size(), false);
    for (uint32_t position : *scope.row_groups) {
        if (position >= rg_offsets_.size()) throw std::out_of_range(yalm::msg::kRowGroupPositionOutOfRange);
        in_scope[position] = true;
    }
    return in_scope;
}

// Counts the rows of the row group at `position` into `rows_seen` and says
// which of them the scan reads: none when the group lies before start_row,
// out of scope or excluded by its statistics. Row
// counts matter only up to start_row: a group out of scope that begins at or
// past it is not read at all.
std::optional<YalmReader::GroupSpan> YalmReader::scan_span(size_t position, const std::vector<bool>& in_scope,
                                                           uint64_t start_row, const yalm::Filter& filter,
                                                           const std::vector<yalm::FilterTerm>& skip_terms,
                                                           const QueryScope& scope, uint64_t& rows_seen) {
    const bool out_of_scope = !in_scope.empty() && !in_scope[position];
    if (out_of_scope && rows_seen >= start_row) return std::nullopt;
    GroupSpan span;
    const YalmRowGroupHeader header = read_row_group_header(position);
    span.rows = header.row_count;
    span.section1_padding = header.section1_padding;
    const uint64_t group_first_row = rows_seen;
    rows_seen += span.rows;
    if (rows_seen <= start_row || out_of_scope) return std::nullopt;
    const uint32_t rg_index = rg_offsets_[position].row_group_index;
    const bool skipped = std::any_of(skip_terms.begin(), skip_terms.end(), [&](const yalm::FilterTerm& term) {
        return !stats_.empty() && term_excluded_by_stats(rg_index, term);
    });
    if (skipped || filter_excluded_by_stats(rg_index, filter)) {
        if (scope.counts) ++scope.counts->row_groups_skipped;
        return std::nullopt;
    }
    // Only the group that straddles start_row starts inside itself.
    span.first_row = start_row > group_first_row ? static_cast<uint32_t>(start_row - group_first_row) : 0;
    return span;
}

uint64_t YalmReader::row_group_end(size_t position) const {
    return position + 1 < rg_offsets_.size() ? rg_offsets_[position + 1].file_byte_offset
                                             : footer_hdr_.offset_table_offset;
}

std::optional<uint64_t> YalmReader::rows_without_predicates(const QueryScope& scope) {
    uint64_t rows = 0;
    for (size_t i = 0; i < rg_offsets_.size(); ++i) {
        if (scope.row_groups &&
            std::find(scope.row_groups->begin(), scope.row_groups->end(), i) == scope.row_groups->end())
            continue;
        uint32_t count = 0;
        try {
            count = read_row_group_header(i).row_count;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // A count its bytes cannot hold is refused by the scan.
        if (count != 0 && min_row_bytes(schema_, compressed_chunks()) > (row_group_end(i) - rg_offsets_[i].section1_offset) / count)
            return std::nullopt;
        rows += count;
    }
    return rows;
}

void YalmReader::charge_decoded(uint64_t bytes) const {
    const uint64_t cap = options_.max_decoded_bytes;
    uint64_t before = decoded_bytes_.load();
    do {
        if (cap != 0 && (before > cap || bytes > cap - before))
            throw std::runtime_error(yalm::msg::decoded_bytes_over_limit(cap));
    } while (!decoded_bytes_.compare_exchange_weak(before, before + bytes));
}

YalmReader::Layout YalmReader::describe() {
    Layout out;
    const uint64_t tail_start = footer_hdr_.offset_table_offset;
    std::vector<bool> is_pqc(schema_.columns.size());
    for (size_t c = 0; c < schema_.columns.size(); ++c) is_pqc[c] = schema_.columns[c].is_pqc_encrypted;
    std::vector<uint64_t> pages_of(schema_.columns.size(), 0);
    std::vector<uint16_t> touched;

    // Row groups are numbered 0, 1, 2, ... in file order (checked at open)
    // and both indexes are sorted by row group first: one cursor each walks
    // them alongside the offset table.
    size_t m = 0, st = 0;
    out.row_groups.reserve(rg_offsets_.size());
    for (size_t i = 0; i < rg_offsets_.size(); ++i) {
        const YalmRGOffsetEntry& oe = rg_offsets_[i];
        const uint64_t end = row_group_end(i);
        Layout::RowGroup g;
        g.index = oe.row_group_index;
        g.rows = read_row_group_header(i).row_count;
        g.offset = oe.file_byte_offset;
        g.bytes = end - oe.file_byte_offset;
        g.section1_bytes = oe.section2_offset - oe.section1_offset;
        g.section2_bytes = end - oe.section2_offset;

        // The index is sorted by row group, then page, then column: the
        // group's entries are counted per column in a table shared by all
        // groups, and only its touched columns are read back and reset.
        while (m < manifest_index_.size() && manifest_index_[m].row_group_index < g.index) ++m;
        touched.clear();
        for (; m < manifest_index_.size() && manifest_index_[m].row_group_index == g.index; ++m) {
            const uint16_t col = manifest_index_[m].column_index;
            if (col >= is_pqc.size() || !is_pqc[col]) continue;
            if (pages_of[col]++ == 0) touched.push_back(col);
        }
        std::sort(touched.begin(), touched.end());
        for (uint16_t col : touched) {
            g.pqc_pages.emplace_back(col, pages_of[col]);
            pages_of[col] = 0;
        }
        layout_statistics(g, st);
        out.row_groups.push_back(std::move(g));
    }

    out.file = file_size_;
    out.header = YalmFileHeader::SIZE;
    out.schema = yalm::serialize_schema(schema_).size();
    out.key_reference = YalmKeyRefBlock::SIZE;
    out.metadata = key_ref_.metadata_len;
    out.row_group_bytes = rg_offsets_.empty() ? 0 : tail_start - rg_offsets_.front().file_byte_offset;
    out.offset_table = uint64_t{YalmRGOffsetEntry::SIZE} * rg_offsets_.size();
    out.manifest = YALM_TABLE_COUNT_SIZE + uint64_t{YalmManifestEntry::SIZE} * manifest_count_;
    out.statistics =
        footer_hdr_.stats_offset != 0 ? YALM_TABLE_COUNT_SIZE + uint64_t{YalmRGStatEntry::SIZE} * stats_.size() : 0;
    out.footer = YalmFooterHeader::SIZE;
    return out;
}

// The statistics entries of row group g.index, in file order, from the
// statistics index cursor `st` on (left past them). Entries that name no
// column of the schema or hold no bound are left out.
void YalmReader::layout_statistics(Layout::RowGroup& g, size_t& st) const {
    std::vector<size_t> positions;
    while (st < stats_index_.size() && stats_index_[st].row_group_index < g.index) ++st;
    for (; st < stats_index_.size() && stats_index_[st].row_group_index == g.index; ++st)
        positions.push_back(stats_index_[st].position);
    std::sort(positions.begin(), positions.end());  // back to file order
    for (size_t at : positions) {
        const YalmRGStatEntry& se = stats_[at];
        if (se.col_index >= schema_.columns.size() || !(se.has_min || se.has_max)) continue;
        Layout::ColumnStatistics cs;
        cs.col_index = se.col_index;
        cs.has_min = se.has_min != 0;
        cs.has_max = se.has_max != 0;
        std::memcpy(cs.min_bytes, se.min_bytes, sizeof(cs.min_bytes));
        std::memcpy(cs.max_bytes, se.max_bytes, sizeof(cs.max_bytes));
        g.statistics.push_back(cs);
    }
}

std::vector<YalmResultRow> YalmReader::query(const std::vector<YalmPredicate>& predicates,
                                             uint64_t& out_section2_bytes_read,
                                             uint64_t start_row, uint64_t max_rows) {
    return query(predicates, out_section2_bytes_read, start_row, max_rows, QueryScope());
}

std::vector<YalmResultRow> YalmReader::query(const std::vector<YalmPredicate>& predicates,
                                             uint64_t& out_section2_bytes_read,
                                             uint64_t start_row, uint64_t max_rows,
                                             const QueryScope& scope) {
    std::vector<YalmResultRow> results;
    scan(predicates, out_section2_bytes_read, start_row, max_rows, scope,
         [&](RowGroupColumns& group) {
             const uint64_t base = uint64_t{group.row_group_index} * YALM_ROWS_PER_ROW_GROUP;
             for (size_t k = 0; k < group.rows.size(); ++k) {
                 YalmResultRow row;
                 row.row_index = base + group.rows[k];
                 row.structural_values.reserve(group.chunks.size());
                 for (const RowGroupColumns::Chunk& chunk : group.chunks) {
                     YalmColValue cv;
                     cv.type = chunk.type;
                     const RowGroupColumns::ValueState state = chunk.state(k);
                     cv.is_null = state == RowGroupColumns::NULL_VALUE;
                     if (state == RowGroupColumns::VALUE) {
                         yalm::visit_column_type(chunk.type, [&](auto type) {
                             using Row = decltype(type);
                             if constexpr (Row::width == 0) {
                                 cv.value = std::string(chunk.strings.at(k));
                             } else {
                                 const auto v = Row::load(chunk.fixed.data() + k * Row::width);
                                 cv.value = v;
                                 if constexpr (std::is_same_v<typename Row::value_type, int32_t>)
                                     row.int32_values.push_back(v);
                             }
                         });
                     }
                     row.structural_values.push_back(std::move(cv));
                 }
                 row.pqc_values.reserve(group.pqc.size());
                 for (const Strings& column : group.pqc) row.pqc_values.emplace_back(column.at(k));
                 for (size_t p = 0; p < group.pqc.size(); ++p) row.pqc_missing.push_back(group.pqc_null(p, k));
                 results.push_back(std::move(row));
             }
         });
    return results;
}

// An equality given as `equals` alone on a column whose predicates see the
// stored values themselves (INT32, DATE32) is a filter term: ANDed to every
// group of `scope_filter` (or the one group, when it has none), so that it is
// evaluated and skips row groups as every other term does. Given beside a
// `test`, the rows are the test's to decide and the equality only skips row
// groups (a term of `skip_terms`). Every other predicate stays a test per
// row.
void YalmReader::fold_predicates(const std::vector<YalmPredicate>& predicates, const yalm::Filter& scope_filter,
                                 yalm::Filter& filter, std::vector<yalm::FilterTerm>& skip_terms,
                                 std::vector<YalmPredicate>& callbacks) const {
    std::vector<yalm::FilterTerm> equalities;
    for (const YalmPredicate& pred : predicates) {
        const bool foldable = pred.equals && pred.col_index < schema_.columns.size() &&
                              !schema_.columns[pred.col_index].is_pqc_encrypted &&
                              yalm::find_column_type(static_cast<uint8_t>(schema_.columns[pred.col_index].type))
                                  ->predicate_sees_value;
        if (foldable) {
            yalm::FilterTerm term;
            term.col_index = pred.col_index;
            term.op = yalm::FilterOp::EQ;
            term.values.resize(1);
            term.values[0].i = *pred.equals;
            (pred.test ? skip_terms : equalities).push_back(std::move(term));
        }
        if (!foldable || pred.test) callbacks.push_back(pred);
    }
    filter = scope_filter;
    if (equalities.empty()) return;
    if (filter.empty()) filter.groups.emplace_back();
    for (std::vector<yalm::FilterTerm>& group : filter.groups)
        group.insert(group.end(), equalities.begin(), equalities.end());
}

// Whether the statistics of row group `rg_idx` show that no row passes the
// filter: every group of terms has a term they exclude.
bool YalmReader::filter_excluded_by_stats(uint32_t rg_idx, const yalm::Filter& filter) const {
    if (stats_.empty() || filter.empty()) return false;
    for (const std::vector<yalm::FilterTerm>& group : filter.groups) {
        bool excluded = false;
        for (const yalm::FilterTerm& term : group)
            if ((excluded = term_excluded_by_stats(rg_idx, term))) break;
        if (!excluded) return false;
    }
    return true;
}

// A term is excluded where the row group's bounds prove it (bounds_exclude_term).
bool YalmReader::term_excluded_by_stats(uint32_t rg_idx, const yalm::FilterTerm& term) const {
    if (term.col_index >= schema_.columns.size()) return false;
    const YalmColumnSchema& col = schema_.columns[term.col_index];
    if (col.is_pqc_encrypted) return false;
    const YalmRGStatEntry* se = find_stat_entry(rg_idx, term.col_index);
    if (se == nullptr) return false;
    return yalm::bounds_exclude_term(col.type, se->has_min != 0, se->has_max != 0, se->min_bytes, se->max_bytes, term);
}

// ---------------------------------------------------------------------------
// Row group scan
// ---------------------------------------------------------------------------

void YalmReader::prepare_group(PreparedGroup& g, const YalmRGOffsetEntry& oe, uint64_t rg_end,
                               uint32_t rg_row_count, uint32_t first_row, uint64_t row_limit,
                               const std::vector<YalmPredicate>& callbacks, const yalm::Filter& filter,
                               const QueryScope& scope, uint16_t section1_padding, Counts* counts) {
    g.reset();
    g.oe = &oe;
    g.rg_end = rg_end;
    g.rg_row_count = rg_row_count;
    g.section1_padding = section1_padding;
    g.decrypt_columns = scope.decrypt_columns;
    g.columns.row_group_index = oe.row_group_index;
    // A row count that the row group's bytes cannot hold is refused before
    // anything is allocated for its rows: a 28-byte header must not make a
    // query build 100000 result rows.
    if (rg_row_count != 0 &&
        min_row_bytes(schema_, compressed_chunks()) > (rg_end - oe.section1_offset) / rg_row_count)
        throw_corrupt(yalm::msg::kRowCountExceedsBytes);

    std::vector<ChunkBytes> chunks = walk_section1(oe, rg_row_count);
    // Blocks of compressed chunks decoded for the group, counted however
    // it ends.
    struct CountBlocks {
        const std::vector<ChunkBytes>& chunks;
        Counts* counts;
        ~CountBlocks() {
            if (counts)
                for (const ChunkBytes& c : chunks) counts->blocks_decoded += c.blocks_decoded;
        }
    } count_blocks{chunks, counts};
    // The presence chunks are looked at once the structural values are
    // taken, and only where there are PQC columns to take values from.
    if (has_pqc_term(schema_, filter)) {
        walk_presence(g, chunks);
        start_encrypted_filter(g, chunks, first_row, row_limit, callbacks, filter);
        return;
    }
    g.columns.rows = apply_predicates(chunks, rg_row_count, first_row, row_limit, callbacks, filter);
    take_values(g, chunks, scope, counts);
}

// Where the presence chunks of the PQC columns lie, after the structural
// chunks (none without PQC columns).
void YalmReader::walk_presence(PreparedGroup& g, const std::vector<ChunkBytes>& chunks) {
    if (schema_.pqc_count() == 0 || !g.presence_at.empty()) return;
    const uint64_t structural_end = chunks.empty() ? 0 : chunks.back().end - g.oe->section1_offset;
    walk_presence_chunks(*g.oe, g.rg_row_count, g.section1_padding, structural_end, g.presence_at);
}

void YalmReader::take_values(PreparedGroup& g, std::vector<ChunkBytes>& chunks, const QueryScope& scope,
                             Counts* counts) {
    const std::vector<uint32_t>& rows = g.columns.rows;
    if (!rows.empty()) {
        g.columns.chunks.resize(chunks.size());
        for (size_t c = 0; c < chunks.size(); ++c) extract_values(chunks[c], rows, g.columns.chunks[c]);
        walk_presence(g, chunks);
        plan_decryption(g, scope.decrypt_columns);
    }
    if (counts)
        for (const ChunkBytes& c : chunks) counts->blocks_decoded += c.blocks_decoded;
    chunks.clear();
}

// One plan per PQC column the scope decrypts, over the rows that pass (but
// those whose values a filter on the column decrypted already). A column
// left out gets empty values.
void YalmReader::plan_decryption(PreparedGroup& g, const std::vector<bool>& decrypt_columns) {
    const std::vector<uint32_t>& rows = g.columns.rows;
    EncryptedFilter* known = g.encrypted.get();
    size_t pqc_pos = 0;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        if (!schema_.columns[c].is_pqc_encrypted) continue;
        const size_t p = pqc_pos++;
        g.columns.pqc.emplace_back();
        if (c < decrypt_columns.size() && !decrypt_columns[c]) {
            g.columns.pqc.back().offsets.assign(rows.size() + 1, 0);
            continue;
        }
        if (known == nullptr) {
            add_plan(g, c, p, &rows);
            continue;
        }
        std::vector<uint32_t>& wanted = known->wanted[p];
        wanted.clear();
        std::set_difference(rows.begin(), rows.end(), known->known[p].rows.begin(), known->known[p].rows.end(),
                            std::back_inserter(wanted));
        if (!wanted.empty()) add_plan(g, c, p, &wanted);
    }
}

// Where the column's pages lie (an error finding them is raised by its
// first task) and one task per page holding rows of `rows`.
void YalmReader::add_plan(PreparedGroup& g, size_t col, size_t pqc_pos, const std::vector<uint32_t>* rows) {
    PreparedGroup::ColumnPlan plan;
    plan.col_index = static_cast<uint16_t>(col);
    plan.pqc_pos = pqc_pos;
    plan.slot_width = schema_.columns[col].max_value_bytes;
    plan.sealed_pages = schema_.columns[col].sealed_pages();
    plan.presence_offset = pqc_pos < g.presence_at.size() ? g.presence_at[pqc_pos] : 0;
    plan.rows = rows;
    try {
        plan.pages = compute_page_offsets(*g.oe, g.rg_end, plan.col_index, g.rg_row_count);
    } catch (const std::exception&) {
        plan.locate_error = std::current_exception();
    }
    const std::vector<uint32_t>& r = *rows;
    for (size_t begin = 0; begin < r.size();) {
        const uint32_t page = r[begin] / YALM_ROWS_PER_PAGE;
        size_t end = begin;
        while (end < r.size() && r[end] / YALM_ROWS_PER_PAGE == page) ++end;
        PreparedGroup::PageTask task;
        task.plan = g.plans.size();
        task.page = page;
        task.begin = begin;
        task.end = end;
        g.tasks.push_back(std::move(task));
        begin = end;
    }
    g.plans.push_back(std::move(plan));
}

// Counts what the tasks decrypted, raises the first failed page's error, or
// else puts each PQC column's values together in row order (those a filter
// on the column decrypted before taken from it).
void YalmReader::finish_group(PreparedGroup& g, uint64_t& s2_bytes_read, Counts* counts) {
    count_decrypted(g, s2_bytes_read, counts);
    g.columns.pqc_missing.assign(g.columns.pqc.size(), {});
    for (size_t p = 0; p < g.plans.size(); ++p) {
        const size_t pos = g.plans[p].pqc_pos;
        if (!g.encrypted) {
            collect_plan(g, p, g.columns.pqc[pos], g.columns.pqc_missing[pos]);
            continue;
        }
        Strings fresh;
        std::vector<uint8_t> missing;
        collect_plan(g, p, fresh, missing);
        g.encrypted->known[pos].merge(*g.plans[p].rows, fresh, missing);
    }
    if (!g.encrypted) return;
    const std::vector<bool>& decrypt = g.decrypt_columns;
    for (size_t c = 0, pos = 0; c < schema_.columns.size(); ++c) {
        if (!schema_.columns[c].is_pqc_encrypted) continue;
        const size_t p = pos++;
        if (c < decrypt.size() && !decrypt[c]) continue;
        g.encrypted->known[p].select(g.columns.rows, g.columns.pqc[p], g.columns.pqc_missing[p]);
    }
}
