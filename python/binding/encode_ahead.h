// The structural chunks of a batch compressed, and the pages of its PQC
// columns sealed, on a thread of their own while the calling thread converts
// the batch's next columns: that work is then off the path of the
// interpreter lock, and write_row_group only writes what it made.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "yalm_writer.h"

namespace yalm_python {

class ChunkEncoder {
public:
    // Chunks of `structural` columns, encoded under `compression` (nothing
    // is encoded ahead when it is not enabled), and runs of `pqc` columns.
    ChunkEncoder(const YalmCompression& compression, size_t structural, size_t pqc);
    // Stops at once: chunks and pages not yet begun are not made.
    ~ChunkEncoder();
    ChunkEncoder(const ChunkEncoder&) = delete;
    ChunkEncoder& operator=(const ChunkEncoder&) = delete;

    // Queues the chunk at structural position `s_pos`. `data` and `mask`
    // must stay alive and unchanged until finish() or the end of the
    // encoder.
    void add(size_t s_pos, const YalmColumnSchema& col, uint32_t row_count, const std::vector<uint8_t>& data,
             const std::vector<bool>* mask);
    // Queues the pages of the run at PQC position `p_pos`, a page a job (the
    // values `sealing` reads must stay alive and unchanged likewise).
    void seal(size_t p_pos, std::unique_ptr<YalmRunSealing> sealing);

    struct Made {
        // By structural position, each encoded chunk, or nothing where none
        // was made (write_row_group then encodes it itself and reports any
        // error).
        std::vector<std::optional<YalmEncodedChunk>> chunks;
        // By PQC position, each run with the pages sealed ahead, or nothing
        // (write_row_group seals the pages that were not).
        std::vector<std::optional<YalmSealedRun>> runs;
    };
    // Does the queued jobs the thread has not begun, waits for the others
    // (call without the interpreter lock) and gives what was made.
    Made finish();

private:
    struct Job {
        size_t pos;  // structural position of a chunk, PQC position of a page
        const YalmColumnSchema* col;  // null: page `page` of a run
        uint32_t row_count;
        const std::vector<uint8_t>* data;
        const std::vector<bool>* mask;
        uint32_t page;
    };
    bool start_thread();
    void work();
    // Does the oldest queued job; `lock` (of mutex_) is held on entry and
    // exit, not while working.
    void run_next(std::unique_lock<std::mutex>& lock);

    const YalmCompression compression_;
    std::vector<std::optional<YalmEncodedChunk>> chunks_;
    std::vector<std::unique_ptr<YalmRunSealing>> sealings_;
    std::vector<bool> sealing_failed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    unsigned busy_ = 0;  // jobs being done
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace yalm_python
