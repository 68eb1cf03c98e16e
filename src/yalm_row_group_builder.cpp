// YalmRowGroupBuilder: a row group's columns taken one at a time, each
// clear column's chunk compressed and each encrypted column's pages sealed
// on a helper thread as soon as the column arrives, so that the caller's
// work on the next columns (the Python writer converting its lists) and
// that work overlap; finish() writes what was made and does the rest.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "yalm_messages.h"
#include "yalm_writer.h"
#include "yalm_writer_parts.h"

namespace yalm::writing {

// Chunks compressed and pages sealed on one helper thread; finish() does the
// jobs that thread has not begun on the calling thread, so a helper the
// system keeps waiting delays nothing. A job that fails leaves its work to
// the write, which meets the same error in its place.
class AheadWork {
public:
    AheadWork(const YalmCompression& compression, size_t structural, size_t pqc)
        : compression_(compression), chunks_(structural), sealings_(pqc), sealing_failed_(pqc, false) {}
    // Stops at once: chunks and pages not yet begun are not made.
    ~AheadWork() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            jobs_.clear();
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    AheadWork(const AheadWork&) = delete;
    AheadWork& operator=(const AheadWork&) = delete;

    // Queues the chunk at structural position `s_pos`; `data` and `mask`
    // stay alive and unchanged until finish().
    void add(size_t s_pos, const YalmColumnSchema& col, uint32_t row_count, const std::vector<uint8_t>& data,
             const std::vector<bool>* mask) {
        if (!compression_.enabled() || !start_thread()) return;
        {
            // A chunk goes ahead of the pages still queued: it is one long
            // job and pages are short ones, so done in this order the two
            // threads run out of work at about the same time in finish().
            std::lock_guard<std::mutex> lock(mutex_);
            auto at = jobs_.begin();
            while (at != jobs_.end() && at->col != nullptr) ++at;
            jobs_.insert(at, Job{s_pos, &col, row_count, &data, mask, 0});
        }
        changed_.notify_all();
    }

    // Queues the pages of the run at PQC position `p_pos`, a page a job.
    void seal(size_t p_pos, std::unique_ptr<RunSealing> sealing) {
        if (!start_thread()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (uint32_t pg = 0; pg < sealing->page_count(); ++pg)
                jobs_.push_back(Job{p_pos, nullptr, 0, nullptr, nullptr, pg});
            sealings_[p_pos] = std::move(sealing);
        }
        changed_.notify_all();
    }

    MadeAhead finish() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!jobs_.empty()) run_next(lock);
            changed_.wait(lock, [&] { return busy_ == 0; });
        }
        MadeAhead made;
        made.chunks = std::move(chunks_);
        made.runs.resize(sealings_.size());
        for (size_t p = 0; p < sealings_.size(); ++p)
            if (sealings_[p] && !sealing_failed_[p]) made.runs[p] = sealings_[p]->take();
        return made;
    }

private:
    struct Job {
        size_t pos;                   // structural position of a chunk, PQC position of a page
        const YalmColumnSchema* col;  // null: page `page` of a run
        uint32_t row_count;
        const std::vector<uint8_t>* data;
        const std::vector<bool>* mask;
        uint32_t page;
    };

    bool start_thread() {
        if (thread_.joinable()) return true;
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            return false;  // no thread to spare: the write does the work
        }
        return true;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            run_next(lock);
        }
    }

    // Does the oldest queued job; `lock` (of mutex_) is held on entry and
    // exit, not while working.
    void run_next(std::unique_lock<std::mutex>& lock) {
        const Job job = jobs_.front();
        jobs_.pop_front();
        ++busy_;
        RunSealing* const sealing = job.col == nullptr ? sealings_[job.pos].get() : nullptr;
        lock.unlock();
        std::optional<EncodedChunk> chunk;
        bool failed = false;
        try {
            if (sealing != nullptr)
                sealing->seal_page(job.page);
            else
                chunk = encode_chunk_ahead(*job.col, compression_, job.row_count, *job.data, job.mask);
        } catch (const std::exception&) {
            failed = true;
        }
        lock.lock();
        if (sealing != nullptr) {
            if (failed) sealing_failed_[job.pos] = true;
        } else {
            chunks_[job.pos] = std::move(chunk);
        }
        --busy_;
        changed_.notify_all();
    }

    const YalmCompression compression_;
    std::vector<std::optional<EncodedChunk>> chunks_;
    std::vector<std::unique_ptr<RunSealing>> sealings_;
    std::vector<bool> sealing_failed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    unsigned busy_ = 0;  // jobs being done
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace yalm::writing

using yalm::writing::AheadWork;
using yalm::writing::RunSealing;

struct YalmRowGroupBuilder::State {
    // What the work ahead takes of the writer, copied or shared, so that it
    // never touches the writer itself.
    std::shared_ptr<const YalmSchema> schema;
    YalmCompression compression;
    yalm::writing::SealContext seal_context;
    uint32_t row_group_index = 0;
    // Per schema column: its structural or PQC position.
    std::vector<size_t> position;
    yalm::writing::RowGroupInput input;
    // Destroyed before `input`, whose columns it reads.
    std::unique_ptr<AheadWork> ahead;  // null: nothing is done ahead
};

YalmRowGroupBuilder::YalmRowGroupBuilder(YalmWriter& writer, std::unique_ptr<State> state)
    : writer_(&writer), state_(std::move(state)) {}

YalmRowGroupBuilder::YalmRowGroupBuilder(YalmRowGroupBuilder&&) noexcept = default;
YalmRowGroupBuilder::~YalmRowGroupBuilder() = default;

YalmRowGroupBuilder YalmWriter::begin(uint32_t row_count) { return begin(row_count, true); }

YalmRowGroupBuilder YalmWriter::begin(uint32_t row_count, bool work_ahead) {
    if (finalized_) throw std::runtime_error(yalm::msg::kWriterFinalized);
    auto state = std::make_unique<YalmRowGroupBuilder::State>();
    state->schema = schema_;
    state->compression = options_.compression;
    state->seal_context = seal_context();
    state->row_group_index = rg_count_;
    state->input.row_count = row_count;
    size_t structural = 0, pqc = 0;
    for (const YalmColumnSchema& col : schema_->columns)
        state->position.push_back(col.is_pqc_encrypted ? pqc++ : structural++);
    state->input.structural.resize(structural);
    state->input.validity.resize(structural);
    state->input.pqc.resize(pqc);
    state->input.presence.resize(pqc);
    // For fewer rows, starting the helper costs more than it saves; for too
    // many, the write refuses the row group.
    if (work_ahead && row_count >= YalmRowGroupBuilder::kWorkAheadMinRows && row_count <= YALM_ROWS_PER_ROW_GROUP)
        state->ahead = std::make_unique<AheadWork>(options_.compression, structural, pqc);
    return YalmRowGroupBuilder(*this, std::move(state));
}

// The position of schema column `column`, which must be encrypted or not as
// `encrypted` says.
size_t YalmRowGroupBuilder::position_of(size_t column, bool encrypted) const {
    if (!state_) throw std::runtime_error(yalm::msg::kRowGroupFinished);
    const std::vector<YalmColumnSchema>& columns = state_->schema->columns;
    if (column >= columns.size() || columns[column].is_pqc_encrypted != encrypted)
        throw std::runtime_error(yalm::msg::builder_wrong_column(column, encrypted));
    return state_->position[column];
}

void YalmRowGroupBuilder::add_clear(size_t column, std::vector<uint8_t> data, std::vector<bool> validity) {
    const size_t s = position_of(column, false);
    State& st = *state_;
    st.input.structural[s] = std::move(data);
    st.input.validity[s] = std::move(validity);
    if (!st.ahead) return;
    const std::vector<bool>& mask = st.input.validity[s];
    st.ahead->add(s, st.schema->columns[column], st.input.row_count, st.input.structural[s],
                  mask.empty() ? nullptr : &mask);
}

void YalmRowGroupBuilder::add_encrypted(size_t column, std::vector<std::string> values,
                                        std::vector<bool> presence) {
    const size_t p = position_of(column, true);
    State& st = *state_;
    st.input.pqc[p] = std::move(values);
    st.input.presence[p] = std::move(presence);
    // Page-mode pages are sealed by the write, which packs them.
    if (!st.ahead || st.input.pqc[p].size() < st.input.row_count || st.schema->columns[column].sealed_pages()) return;
    st.ahead->seal(p, std::make_unique<RunSealing>(st.seal_context, st.schema->columns[column],
                                                   static_cast<uint16_t>(column), st.row_group_index,
                                                   st.input.row_count, st.input.pqc[p].data(),
                                                   st.input.presence[p]));
}

void YalmRowGroupBuilder::finish() {
    if (!state_) throw std::runtime_error(yalm::msg::kRowGroupFinished);
    const std::unique_ptr<State> state = std::move(state_);
    const yalm::writing::MadeAhead made = state->ahead ? state->ahead->finish() : yalm::writing::MadeAhead{};
    writer_->write_built(state->input, made);
}
