// YalmReader, terms on PQC columns: a filter's groups keep the rows their
// clear terms pass, then, a round at a time, the rows their next PQC term
// passes too, over that column decrypted for just those rows; once every
// group is decided, the rows that pass are those of any group. Each value
// is decrypted once per row group: the values a round decrypted serve the
// later rounds and the result.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "yalm_reader.h"
#include "yalm_reader_internal.h"

using namespace yalm::reader_detail;

namespace {

constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

// Whether a term can test a PQC column: == (one value) and `in`. Any other
// passes no row: a filter never keeps a row it cannot show passes.
bool testable(const yalm::FilterTerm& term) {
    return term.op == yalm::FilterOp::IN || (term.op == yalm::FilterOp::EQ && term.values.size() == 1);
}

// Whether a decrypted value passes a testable term on its column: equal to
// the bytes of one of its text values. A missing value passes none.
bool value_passes(const yalm::FilterTerm& term, std::string_view value, bool missing) {
    if (missing) return false;
    for (const yalm::FilterValue& want : term.values)
        if (want.kind == yalm::FilterValue::TEXT && value == want.s) return true;
    return false;
}

// A sealed page opens whole: a round that needs rows of it takes all its
// rows, so that no later round or the result opens it again.
void whole_pages(std::vector<uint8_t>& rows) {
    for (size_t first = 0; first < rows.size(); first += YALM_ROWS_PER_PAGE) {
        const auto begin = rows.begin() + first;
        const auto end = rows.begin() + std::min<size_t>(first + YALM_ROWS_PER_PAGE, rows.size());
        if (std::find(begin, end, 1) != end) std::fill(begin, end, 1);
    }
}

}  // namespace

size_t YalmReader::EncryptedFilter::Known::find(uint32_t r, size_t from) const {
    while (from < rows.size() && rows[from] < r) ++from;
    return from < rows.size() && rows[from] == r ? from : kNotFound;
}

void YalmReader::EncryptedFilter::Known::merge(const std::vector<uint32_t>& more_rows, Strings& more,
                                               const std::vector<uint8_t>& more_missing) {
    if (rows.empty()) {
        rows = more_rows;
        std::swap(values, more);
        missing = more_missing;
        return;
    }
    Known merged;
    const size_t total = rows.size() + more_rows.size();
    merged.rows.reserve(total);
    merged.values.offsets.reserve(total + 1);
    merged.values.bytes.reserve(values.bytes.size() + more.bytes.size());
    const bool with_missing = !missing.empty() || !more_missing.empty();
    size_t a = 0, b = 0;
    while (a < rows.size() || b < more_rows.size()) {
        const bool from_here = b == more_rows.size() || (a < rows.size() && rows[a] < more_rows[b]);
        const uint32_t r = from_here ? rows[a] : more_rows[b];
        const std::string_view v = from_here ? values.at(a) : more.at(b);
        const bool gone = from_here ? is_missing(a) : !more_missing.empty() && more_missing[b] != 0;
        merged.rows.push_back(r);
        merged.values.append(v.data(), v.size());
        if (with_missing) merged.missing.push_back(gone);
        ++(from_here ? a : b);
    }
    if (!more.bytes.empty()) OPENSSL_cleanse(more.bytes.data(), more.bytes.size());
    rows.swap(merged.rows);
    values.offsets.swap(merged.values.offsets);
    values.bytes.swap(merged.values.bytes);  // the old bytes are wiped with `merged`
    missing.swap(merged.missing);
}

void YalmReader::EncryptedFilter::Known::select(const std::vector<uint32_t>& of, Strings& out,
                                                std::vector<uint8_t>& out_missing) const {
    out.offsets.reserve(out.offsets.size() + of.size());
    size_t at = 0;
    for (size_t k = 0; k < of.size(); ++k) {
        at = find(of[k], at);
        if (at == kNotFound) throw std::logic_error("a value the scan did not decrypt");
        const std::string_view v = values.at(at);
        out.append(v.data(), v.size());
        if (is_missing(at)) {
            if (out_missing.empty()) out_missing.assign(of.size(), 0);
            out_missing[k] = 1;
        }
    }
}

void YalmReader::start_encrypted_filter(PreparedGroup& g, std::vector<ChunkBytes>& chunks, uint32_t first_row,
                                        uint64_t row_limit, const std::vector<YalmPredicate>& callbacks,
                                        const yalm::Filter& filter) {
    auto enc = std::make_unique<EncryptedFilter>();
    enc->row_limit = row_limit;
    enc->pass.assign(g.rg_row_count, 0);
    enc->known.resize(schema_.pqc_count());
    enc->wanted.resize(schema_.pqc_count());
    for (const std::vector<yalm::FilterTerm>& group : filter.groups) {
        EncryptedFilter::Group e;
        yalm::Filter clear;
        clear.groups.emplace_back();
        for (const yalm::FilterTerm& t : group) {
            if (t.col_index < schema_.columns.size() && schema_.columns[t.col_index].is_pqc_encrypted)
                e.terms.push_back(&t);
            else
                clear.groups[0].push_back(t);
        }
        if (!std::all_of(e.terms.begin(), e.terms.end(), [](const yalm::FilterTerm* t) { return testable(*t); }))
            continue;
        if (clear.groups[0].empty()) clear.groups.clear();
        // The rows its clear terms (and the predicates) pass.
        const std::vector<uint32_t> rows = apply_predicates(chunks, g.rg_row_count, first_row,
                                                            std::numeric_limits<uint64_t>::max(), callbacks, clear);
        if (e.terms.empty()) {
            for (uint32_t r : rows) enc->pass[r] = 1;
            continue;
        }
        e.alive.assign(g.rg_row_count, 0);
        for (uint32_t r : rows) e.alive[r] = 1;
        enc->groups.push_back(std::move(e));
    }
    g.chunks = std::move(chunks);
    g.encrypted = std::move(enc);
}

bool YalmReader::plan_filter_round(PreparedGroup& g) {
    EncryptedFilter& enc = *g.encrypted;
    std::vector<size_t> pqc_of(schema_.columns.size(), 0), column_of;
    for (size_t c = 0; c < schema_.columns.size(); ++c) {
        if (!schema_.columns[c].is_pqc_encrypted) continue;
        pqc_of[c] = column_of.size();
        column_of.push_back(c);
    }
    for (;;) {
        g.clear_tasks();
        // Per PQC column: the rows the groups whose next term is on it keep.
        std::vector<std::vector<uint8_t>> need(column_of.size());
        bool pending = false;
        for (EncryptedFilter::Group& e : enc.groups) {
            if (e.next < e.terms.size() && !any_set(e.alive.data(), e.alive.size())) e.next = e.terms.size();
            if (e.next == e.terms.size()) continue;
            pending = true;
            std::vector<uint8_t>& rows = need[pqc_of[e.terms[e.next]->col_index]];
            if (rows.empty()) rows.assign(g.rg_row_count, 0);
            for (uint32_t r = 0; r < g.rg_row_count; ++r) rows[r] |= e.alive[r];
        }
        if (!pending) break;
        for (size_t p = 0; p < need.size(); ++p) {
            if (need[p].empty()) continue;
            if (schema_.columns[column_of[p]].sealed_pages()) whole_pages(need[p]);
            const EncryptedFilter::Known& known = enc.known[p];
            std::vector<uint32_t>& wanted = enc.wanted[p];
            wanted.clear();
            size_t at = 0;
            for (uint32_t r = 0; r < g.rg_row_count; ++r) {
                if (!need[p][r]) continue;
                while (at < known.rows.size() && known.rows[at] < r) ++at;
                if (at == known.rows.size() || known.rows[at] != r) wanted.push_back(r);
            }
            if (!wanted.empty()) add_plan(g, column_of[p], p, &wanted);
        }
        if (!g.tasks.empty()) return true;
        evaluate_filter_round(g);  // every value it needs is known
    }
    // Decided: the rows of any group, as many as the limit allows.
    for (const EncryptedFilter::Group& e : enc.groups)
        for (uint32_t r = 0; r < g.rg_row_count; ++r) enc.pass[r] |= e.alive[r];
    g.columns.rows.clear();
    for (uint32_t r = 0; r < g.rg_row_count && g.columns.rows.size() < enc.row_limit; ++r)
        if (enc.pass[r]) g.columns.rows.push_back(r);
    return false;
}

void YalmReader::finish_filter_round(PreparedGroup& g, uint64_t& s2_bytes_read, Counts* counts) {
    count_decrypted(g, s2_bytes_read, counts);
    for (size_t p = 0; p < g.plans.size(); ++p) {
        Strings fresh;
        std::vector<uint8_t> missing;
        collect_plan(g, p, fresh, missing);
        g.encrypted->known[g.plans[p].pqc_pos].merge(*g.plans[p].rows, fresh, missing);
    }
    g.clear_tasks();
    evaluate_filter_round(g);
}

// Each undecided group keeps the rows its next PQC term passes, over the
// column's values (known for every row it keeps).
void YalmReader::evaluate_filter_round(PreparedGroup& g) {
    EncryptedFilter& enc = *g.encrypted;
    for (EncryptedFilter::Group& e : enc.groups) {
        if (e.next == e.terms.size()) continue;
        const yalm::FilterTerm& term = *e.terms[e.next++];
        size_t p = 0;
        for (size_t c = 0; c < term.col_index; ++c) p += schema_.columns[c].is_pqc_encrypted;
        const EncryptedFilter::Known& known = enc.known[p];
        size_t at = 0;
        for (uint32_t r = 0; r < g.rg_row_count; ++r) {
            if (!e.alive[r]) continue;
            at = known.find(r, at);
            e.alive[r] = at != kNotFound && value_passes(term, known.values.at(at), known.is_missing(at));
            if (at == kNotFound) at = 0;
        }
    }
}
