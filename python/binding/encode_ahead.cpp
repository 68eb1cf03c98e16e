// Chunks compressed and pages sealed ahead of write_row_group: see
// encode_ahead.h.
#include "encode_ahead.h"

#include <exception>
#include <system_error>
#include <utility>

namespace yalm_python {

ChunkEncoder::ChunkEncoder(const YalmCompression& compression, size_t structural, size_t pqc)
    : compression_(compression), chunks_(structural), sealings_(pqc), sealing_failed_(pqc, false) {}

ChunkEncoder::~ChunkEncoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ChunkEncoder::start_thread() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        return false;  // no thread to spare: write_row_group does the work
    }
    return true;
}

void ChunkEncoder::add(size_t s_pos, const YalmColumnSchema& col, uint32_t row_count,
                       const std::vector<uint8_t>& data, const std::vector<bool>* mask) {
    if (!compression_.enabled() || s_pos >= chunks_.size() || !start_thread()) return;
    {
        // A chunk goes ahead of the pages still queued: it is one long job
        // and pages are short ones, so done in this order the two threads
        // run out of work at about the same time in finish().
        std::lock_guard<std::mutex> lock(mutex_);
        auto at = jobs_.begin();
        while (at != jobs_.end() && at->col != nullptr) ++at;
        jobs_.insert(at, Job{s_pos, &col, row_count, &data, mask, 0});
    }
    changed_.notify_all();
}

void ChunkEncoder::seal(size_t p_pos, std::unique_ptr<YalmRunSealing> sealing) {
    if (!sealing || p_pos >= sealings_.size() || !start_thread()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t pg = 0; pg < sealing->page_count(); ++pg) jobs_.push_back(Job{p_pos, nullptr, 0, nullptr, nullptr, pg});
        sealings_[p_pos] = std::move(sealing);
    }
    changed_.notify_all();
}

ChunkEncoder::Made ChunkEncoder::finish() {
    {
        // The jobs the encoder's thread has not begun are done here: a
        // thread the system keeps waiting delays nothing.
        std::unique_lock<std::mutex> lock(mutex_);
        while (!jobs_.empty()) run_next(lock);
        changed_.wait(lock, [&] { return busy_ == 0; });
    }
    Made made;
    made.chunks = std::move(chunks_);
    made.runs.resize(sealings_.size());
    for (size_t p = 0; p < sealings_.size(); ++p)
        if (sealings_[p] && !sealing_failed_[p]) made.runs[p] = sealings_[p]->take();
    return made;
}

void ChunkEncoder::run_next(std::unique_lock<std::mutex>& lock) {
    const Job job = jobs_.front();
    jobs_.pop_front();
    ++busy_;
    YalmRunSealing* const sealing = job.col == nullptr ? sealings_[job.pos].get() : nullptr;
    lock.unlock();
    std::optional<YalmEncodedChunk> chunk;
    bool failed = false;
    // A failure is left to write_row_group, which meets the same error in
    // its place.
    try {
        if (sealing != nullptr)
            sealing->seal_page(job.page);
        else
            chunk = yalm_encode_structural_chunk(*job.col, compression_, job.row_count, *job.data, job.mask);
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

void ChunkEncoder::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        run_next(lock);
    }
}

}  // namespace yalm_python
