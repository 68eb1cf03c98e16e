// YalmReader: the query driver. A scan reads only what it uses: the chunk
// heads of Section 1, the chunks a predicate tests, the matching rows'
// values, and of each PQC page the slots of its matching rows (near ones
// in one read). Pages are decrypted as tasks on a few threads (yalm_parallel.h), one
// page per task, while the calling thread prepares the next row group; a
// filtered scan with threads to spare prepares several row groups at once
// as tasks too (scan_groups_ahead).
//
// Opening is in yalm_reader_open.cpp, Section 1 decoding in
// yalm_reader_section1.cpp, Section 2 decryption in yalm_reader_section2.cpp.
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

// Threads from which a filtered scan prepares row groups ahead
// (scan_groups_ahead): with fewer, the calling thread preparing the next
// group while a helper decrypts keeps both busy.
constexpr unsigned kThreadsForGroupsAhead = 3;
// Row groups on their way through such a scan at once, at most: each holds
// its matching rows' values and, while it is prepared, the chunks its filter
// reads.
constexpr size_t kGroupsOnTheirWay = 12;

}  // namespace

// ---------------------------------------------------------------------------
// Query driver
// ---------------------------------------------------------------------------

// Row groups one after another: while the pages of group k are decrypted on
// the team's helpers, the calling thread prepares group k + 1 (Section 1
// read, rows matched, decryption planned) and queues its pages behind them;
// then it helps finish group k and hands it to the consumer while the
// helpers go on with group k + 1. Two groups at most are held at a time.
void YalmReader::scan(const std::vector<YalmPredicate>& predicates,
                      uint64_t& out_section2_bytes_read, uint64_t start_row, uint64_t max_rows,
                      const QueryScope& scope, const Consumer& consume) {
    if (!scope.add_to_decoded_bytes) decoded_bytes_ = 0;
    if (max_rows == 0) return;
    const std::vector<bool> in_scope = scope_mask(scope);
    yalm::Filter filter;
    std::vector<yalm::FilterTerm> skip_terms;
    std::vector<YalmPredicate> callbacks;
    fold_predicates(predicates, scope.filter, filter, skip_terms, callbacks);
    const unsigned threads = yalm::parallel_threads();
    if (max_rows == std::numeric_limits<uint64_t>::max() && threads >= kThreadsForGroupsAhead &&
        (!filter.empty() || !callbacks.empty())) {
        scan_groups_ahead(in_scope, start_row, filter, skip_terms, callbacks, out_section2_bytes_read, scope,
                          consume, threads);
        return;
    }

    // Declared before the team: its helpers may still be working on a group
    // when an error unwinds the stack, and the team's end waits for them.
    PreparedGroup groups[2];
    std::vector<Scratch> scratch(threads);
    yalm::TaskTeam team(threads, scope.caller_busy);
    PreparedGroup* running = nullptr;  // decryption started, not yet handed over

    // Waits for the running group's pages (the calling thread helps), checks
    // them and hands the group over; the team goes on with the next group.
    auto complete_running = [&](bool hand_over) {
        PreparedGroup* g = running;
        running = nullptr;
        team.finish(interruption_check_);
        finish_group(*g, out_section2_bytes_read, scope.counts);
        if (hand_over) consume(g->columns);
    };

    uint64_t rows_seen = 0;
    uint64_t rows_emitted = 0;
    for (size_t i = 0; i < rg_offsets_.size() && rows_emitted < max_rows; ++i) {
        // An interruption leaves the running group to the team's end, which
        // stops the helpers before the groups go.
        if (interruption_check_) interruption_check_();
        PreparedGroup& g = running == &groups[0] ? groups[1] : groups[0];
        try {
            const std::optional<GroupSpan> span = scan_span(i, in_scope, start_row, filter, skip_terms, scope, rows_seen);
            if (!span) continue;
            prepare_group(g, rg_offsets_[i], row_group_end(i), span->rows, span->first_row,
                          max_rows - rows_emitted, callbacks, filter, scope, span->section1_padding, scope.counts);
        } catch (...) {
            // The group before this one comes first: its own error, if it
            // has one, is the query's.
            if (running) complete_running(false);
            throw;
        }
        if (g.columns.rows.empty()) continue;
        rows_emitted += g.columns.rows.size();

        PreparedGroup* next = &g;
        team.start(next->tasks.size(), [this, next, &scratch](size_t task, unsigned worker) {
            decrypt_page(*next, task, scratch[worker]);
        });
        if (running) complete_running(true);
        running = next;
    }
    if (running) complete_running(true);
}

// A row group prepared on the team: where it is, what its preparation
// counted, and the error it met (or the error of finding its span).
struct YalmReader::GroupAhead {
    size_t position = 0;  // in the offset table
    GroupSpan span;
    PreparedGroup group;
    Counts counts;
    std::exception_ptr error;
};

// A filter reads and tests a row group's chunks on one thread, and on a
// machine with many cores that, not the decryption, bounds a filtered scan.
// Here up to `window` row groups are on their way at once: each prepared as
// a task of the team (any thread), then its pages decrypted, then handed
// over on the calling thread in file order; as one is handed over the next
// is started, so that the threads always have both kinds of work. The
// spans (headers, statistics) are still found in order on the calling
// thread. The consumer sees the groups scan() hands over, in the same
// order, and the first error in file order: every group before the failed
// one is handed over first, and its own error, if any, comes first.
void YalmReader::scan_groups_ahead(const std::vector<bool>& in_scope, uint64_t start_row,
                                   const yalm::Filter& filter, const std::vector<yalm::FilterTerm>& skip_terms,
                                   const std::vector<YalmPredicate>& callbacks, uint64_t& out_section2_bytes_read,
                                   const QueryScope& scope, const Consumer& consume, unsigned threads) {
    const size_t window = std::min<size_t>(threads - 1, kGroupsOnTheirWay);
    // Declared before the team, which waits for its helpers when an error
    // unwinds the stack.
    std::vector<std::unique_ptr<GroupAhead>> owned;
    std::vector<GroupAhead*> idle;
    std::vector<Scratch> scratch(threads);
    yalm::TaskTeam team(threads, scope.caller_busy);
    size_t on_their_way = 0;  // groups taken and not yet handed over or dropped
    auto take = [&]() {
        if (idle.empty()) {
            owned.push_back(std::make_unique<GroupAhead>());
            idle.push_back(owned.back().get());
        }
        GroupAhead* a = idle.back();
        idle.pop_back();
        a->counts = Counts();
        ++on_their_way;
        return a;
    };
    auto release = [&](GroupAhead* a) {
        idle.push_back(a);
        --on_their_way;
    };

    // The team's batches in the order they were started, which is the
    // order finish() takes them in: the preparation of some groups, or the
    // pages of one.
    struct Step {
        std::vector<GroupAhead*> groups;
        bool decrypt;
    };
    std::deque<Step> steps;
    size_t next = 0;         // offset table position of the next row group to look at
    bool spans_end = false;  // a span failed: no row group after it is looked at
    uint64_t rows_seen = 0;

    // Starts preparing the next row groups the scan reads, while fewer
    // than `window` are on their way.
    auto prepare_more = [&]() {
        Step step{{}, false};
        while (on_their_way < window && !spans_end && next < rg_offsets_.size()) {
            if (interruption_check_) interruption_check_();
            const size_t i = next++;
            std::optional<GroupSpan> span;
            std::exception_ptr error;
            try {
                span = scan_span(i, in_scope, start_row, filter, skip_terms, scope, rows_seen);
            } catch (...) {
                error = std::current_exception();
                spans_end = true;
            }
            if (!span && !error) continue;
            GroupAhead* a = take();
            a->position = i;
            a->span = span.value_or(GroupSpan{});
            a->error = error;
            step.groups.push_back(a);
        }
        if (step.groups.empty()) return;
        team.start(step.groups.size(), [this, groups = step.groups, &callbacks, &filter, &scope](size_t k, unsigned) {
            GroupAhead& a = *groups[k];
            if (a.error) return;
            try {
                prepare_group(a.group, rg_offsets_[a.position], row_group_end(a.position), a.span.rows,
                              a.span.first_row, std::numeric_limits<uint64_t>::max(), callbacks, filter, scope,
                              a.span.section1_padding, &a.counts);
            } catch (...) {
                a.error = std::current_exception();
            }
        });
        steps.push_back(std::move(step));
    };
    // Finishes the oldest batch. A group whose pages are done is checked and
    // handed over.
    auto finish_step = [&]() {
        Step step = std::move(steps.front());
        steps.pop_front();
        team.finish(interruption_check_);
        if (step.decrypt) {
            GroupAhead* a = step.groups.front();
            finish_group(a->group, out_section2_bytes_read, scope.counts);
            consume(a->group.columns);
            release(a);
        }
        return step;
    };

    prepare_more();
    while (!steps.empty()) {
        if (steps.front().decrypt) {
            finish_step();
            prepare_more();
            continue;
        }
        const Step step = finish_step();
        for (GroupAhead* a : step.groups) {
            if (a->error) {
                // The groups before this one have their pages on the team
                // (the steps after this one hold them, and preparations of
                // later groups): they are handed over first.
                while (!steps.empty()) finish_step();
                std::rethrow_exception(a->error);
            }
            if (scope.counts) scope.counts->blocks_decoded += a->counts.blocks_decoded;
            if (a->group.columns.rows.empty()) {
                release(a);
                continue;
            }
            PreparedGroup* g = &a->group;
            team.start(g->tasks.size(), [this, g, &scratch](size_t task, unsigned worker) {
                decrypt_page(*g, task, scratch[worker]);
            });
            steps.push_back(Step{{a}, true});
        }
        prepare_more();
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
// out of scope, excluded by its statistics, or not among `only_rows`. Row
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
    if (scope.only_rows && scope.only_rows->count(rg_index) == 0) return std::nullopt;
    // Only the group that straddles start_row starts inside itself.
    span.first_row = start_row > group_first_row ? static_cast<uint32_t>(start_row - group_first_row) : 0;
    return span;
}

uint64_t YalmReader::row_group_end(size_t position) const {
    return position + 1 < rg_offsets_.size() ? rg_offsets_[position + 1].file_byte_offset
                                             : footer_hdr_.offset_table_offset;
}

std::optional<uint64_t> YalmReader::rows_without_predicates(const QueryScope& scope) {
    if (scope.only_rows) return std::nullopt;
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
    uint64_t before = decoded_bytes_.load();
    do {
        if (max_decoded_bytes_ != 0 && (before > max_decoded_bytes_ || bytes > max_decoded_bytes_ - before))
            throw std::runtime_error(yalm::msg::decoded_bytes_over_limit(max_decoded_bytes_));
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
    g.columns.rows = apply_predicates(chunks, rg_row_count, first_row, row_limit, callbacks, filter);
    if (scope.only_rows) {
        const std::vector<uint32_t>& wanted = scope.only_rows->at(oe.row_group_index);
        std::vector<uint32_t> kept;
        std::set_intersection(g.columns.rows.begin(), g.columns.rows.end(), wanted.begin(), wanted.end(),
                              std::back_inserter(kept));
        g.columns.rows = std::move(kept);
    }
    const std::vector<uint32_t>& rows = g.columns.rows;
    if (rows.empty()) return;

    g.columns.chunks.resize(chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c) extract_values(chunks[c], rows, g.columns.chunks[c]);
    // The presence chunks are looked at once the structural values are
    // taken, and only where there are PQC columns to take values from.
    if (schema_.pqc_count() != 0) {
        const uint64_t structural_end =
            chunks.empty() ? 0 : chunks.back().end - oe.section1_offset;
        walk_presence_chunks(oe, rg_row_count, section1_padding, structural_end, g.presence_at);
    }
    plan_decryption(g, scope.decrypt_columns);
}

// One plan per PQC column the scope decrypts (where its pages lie; an error
// finding them is raised by its first task) and one task per page holding
// matching rows. A column left out gets empty values.
void YalmReader::plan_decryption(PreparedGroup& g, const std::vector<bool>& decrypt_columns) {
    const std::vector<uint32_t>& rows = g.columns.rows;
    size_t pqc_pos = 0;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        const YalmColumnSchema& col = schema_.columns[c];
        if (!col.is_pqc_encrypted) continue;
        g.columns.pqc.emplace_back();
        if (c < decrypt_columns.size() && !decrypt_columns[c]) {
            g.columns.pqc.back().offsets.assign(rows.size() + 1, 0);
            ++pqc_pos;
            continue;
        }
        PreparedGroup::ColumnPlan plan;
        plan.col_index = static_cast<uint16_t>(c);
        plan.pqc_pos = pqc_pos++;
        plan.slot_width = col.max_value_bytes;
        plan.presence_offset = plan.pqc_pos < g.presence_at.size() ? g.presence_at[plan.pqc_pos] : 0;
        try {
            plan.pages = compute_page_offsets(*g.oe, g.rg_end, plan.col_index, g.rg_row_count);
        } catch (const std::exception&) {
            plan.locate_error = std::current_exception();
        }
        for (size_t begin = 0; begin < rows.size();) {
            const uint32_t page = rows[begin] / YALM_ROWS_PER_PAGE;
            size_t end = begin;
            while (end < rows.size() && rows[end] / YALM_ROWS_PER_PAGE == page) ++end;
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
}
