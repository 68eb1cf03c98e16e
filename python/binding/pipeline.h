// A scan whose row groups are turned into Python objects while the next ones
// are read, decompressed and decrypted: the scan runs on a thread of its own
// and the calling thread, which holds the interpreter lock only to convert,
// takes its row groups one at a time as they come.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "codes.h"
#include "yalm_reader.h"

namespace yalm_python {

// A row group as the scan gave it, and what was worked out for its
// conversion beside the scan.
struct ScannedGroup {
    YalmReader::RowGroupColumns columns;
    // By structural chunk: its codes, where `prepare` made them.
    std::vector<std::optional<StringCodes>> codes;
};

// Runs reader.scan(predicates none, from row 0, no limit, `scope`) and calls
// `convert` (with the interpreter lock held) for each of its row groups, in
// file order, on the calling thread, which must not hold the interpreter
// lock. `prepare` (which must not touch Python objects) may run first on a
// group, on the scan's thread: only while the conversion is behind (a group
// is still waiting for it), so that it takes no time from the scan when the
// scan is the slower side; `convert` does what `prepare` did not. At most
// one row group waits between the scan and `convert`, beside the two the
// scan holds. The scan's error, if any, is raised once the row
// groups before it are converted. While it waits, the calling thread runs
// the signal handlers (check_signals): what they raise stops the scan and is
// raised. The reader's interruption check is check_signals before and after.
// `begun`, if given, runs once (with the interpreter lock held) on the
// calling thread as soon as the scan has started, before the first row group
// comes: work that would otherwise fall on the conversion.
void scan_pipelined(YalmReader& reader, const YalmReader::QueryScope& scope,
                    const std::function<void(ScannedGroup&)>& prepare,
                    const std::function<void(ScannedGroup&)>& convert,
                    const std::function<void()>& begun = nullptr);

}  // namespace yalm_python
