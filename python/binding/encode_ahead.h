// The structural chunks of a batch compressed on a thread of their own while
// the calling thread converts the batch's next columns: compression is then
// off the path of the interpreter lock, and write_row_group only writes them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "yalm_writer.h"

namespace yalm_python {

class ChunkEncoder {
public:
    // Chunks of `structural` columns, encoded under `compression` (nothing
    // is encoded ahead when it is not enabled).
    ChunkEncoder(const YalmCompression& compression, size_t structural);
    // Stops at once: chunks not yet begun are not encoded.
    ~ChunkEncoder();
    ChunkEncoder(const ChunkEncoder&) = delete;
    ChunkEncoder& operator=(const ChunkEncoder&) = delete;

    // Queues the chunk at structural position `s_pos`. `data` and `mask`
    // must stay alive and unchanged until finish() or the end of the
    // encoder.
    void add(size_t s_pos, const YalmColumnSchema& col, uint32_t row_count, const std::vector<uint8_t>& data,
             const std::vector<bool>* mask);

    // Encodes the queued chunks the thread has not begun, waits for the
    // others (call without the interpreter lock) and gives them: by
    // structural position, each encoded chunk, or nothing where none was
    // made (write_row_group then encodes it itself and reports any error).
    std::vector<std::optional<YalmEncodedChunk>> finish();

private:
    struct Job {
        size_t s_pos;
        const YalmColumnSchema* col;
        uint32_t row_count;
        const std::vector<uint8_t>* data;
        const std::vector<bool>* mask;
    };
    void work();
    // Encodes the oldest queued chunk; `lock` (of mutex_) is held on entry
    // and exit, not while encoding.
    void run_next(std::unique_lock<std::mutex>& lock);

    const YalmCompression compression_;
    std::vector<std::optional<YalmEncodedChunk>> chunks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    unsigned busy_ = 0;  // chunks being encoded
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace yalm_python
