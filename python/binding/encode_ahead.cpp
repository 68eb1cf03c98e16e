// Chunks compressed ahead of write_row_group: see encode_ahead.h.
#include "encode_ahead.h"

#include <exception>
#include <system_error>
#include <utility>

namespace yalm_python {

ChunkEncoder::ChunkEncoder(const YalmCompression& compression, size_t structural)
    : compression_(compression), chunks_(structural) {}

ChunkEncoder::~ChunkEncoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ChunkEncoder::add(size_t s_pos, const YalmColumnSchema& col, uint32_t row_count,
                       const std::vector<uint8_t>& data, const std::vector<bool>* mask) {
    if (!compression_.enabled() || s_pos >= chunks_.size()) return;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            return;  // no thread to spare: write_row_group encodes the chunk
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(Job{s_pos, &col, row_count, &data, mask});
    }
    changed_.notify_all();
}

std::vector<std::optional<YalmEncodedChunk>> ChunkEncoder::finish() {
    {
        // The chunks the encoder's thread has not begun are encoded here: a
        // thread the system keeps waiting delays nothing.
        std::unique_lock<std::mutex> lock(mutex_);
        while (!jobs_.empty()) run_next(lock);
        changed_.wait(lock, [&] { return busy_ == 0; });
    }
    return std::move(chunks_);
}

void ChunkEncoder::run_next(std::unique_lock<std::mutex>& lock) {
    const Job job = jobs_.front();
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    std::optional<YalmEncodedChunk> chunk;
    try {
        chunk = yalm_encode_structural_chunk(*job.col, compression_, job.row_count, *job.data, job.mask);
    } catch (const std::exception&) {
        // Left to write_row_group, which meets the same error in its place.
    }
    lock.lock();
    chunks_[job.s_pos] = std::move(chunk);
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
