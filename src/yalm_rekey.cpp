// Key rotation: the input is read by YalmReader (its checks, its page
// decryption) and written by YalmWriter (its page sealing, its tail), one
// row group at a time. The structural chunks and statistics pass through
// unread; the PQC values and presence bitmaps pass through in the clear
// only for the row group being copied, and are wiped after it.
#include "yalm_rekey.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "yalm_messages.h"
#include "yalm_reader.h"
#include "yalm_writer.h"

namespace yalm {
namespace {

// Whether `out_path` names the file at `in_path` (the same path, a hard or
// symbolic link to it); a path that does not exist names no file.
bool same_file(const std::string& in_path, const std::string& out_path) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(in_path, out_path, ec);
    return !ec && same;
}

// Whether the descriptor `fd` is of the file at `in_path`.
bool same_file(const std::string& in_path, int fd) {
    struct stat in {}, out {};
    return ::stat(in_path.c_str(), &in) == 0 && ::fstat(fd, &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

// Closes a descriptor taken over unless handed on.
struct OwnedFd {
    int fd;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// The PQC values of one row group, in the clear, as the writer takes them,
// and their presence; wiped when dropped or refilled.
struct ClearValues {
    std::vector<std::vector<std::string>> values;
    std::vector<std::vector<bool>> presence;

    ~ClearValues() { wipe(); }
    void wipe() {
        for (std::vector<std::string>& column : values)
            for (std::string& v : column)
                if (!v.empty()) OPENSSL_cleanse(&v[0], v.size());
        values.clear();
        presence.clear();
    }
    // Every row of `group`: its values as decrypted (a missing one as its
    // slot holds it) and, per column with a missing value, which rows have one.
    void take(const YalmReader::RowGroupColumns& group) {
        wipe();
        values.resize(group.pqc.size());
        presence.resize(group.pqc.size());
        for (size_t p = 0; p < group.pqc.size(); ++p) {
            const YalmReader::Strings& column = group.pqc[p];
            values[p].reserve(column.size());
            for (size_t k = 0; k < column.size(); ++k) values[p].emplace_back(column.at(k));
            if (p < group.pqc_missing.size() && !group.pqc_missing[p].empty()) {
                presence[p].resize(column.size());
                for (size_t k = 0; k < column.size(); ++k) presence[p][k] = !group.pqc_null(p, k);
            }
        }
    }
};

// Copies the input open in `reader`, its secret key set, to `writer`, one
// row group at a time.
void copy_rekeyed(YalmReader& reader, YalmWriter& writer, const std::function<void()>& interruption_check) {
    reader.set_interruption_check(interruption_check);

    // Statistics entries by row group, in file order; entries naming no row
    // group of the file are not copied.
    const size_t groups = reader.row_group_offsets().size();
    std::vector<std::vector<YalmRGStatEntry>> stats(groups);
    for (const YalmRGStatEntry& entry : reader.stats())
        if (entry.row_group_index < groups) stats[entry.row_group_index].push_back(entry);

    writer.set_interruption_check(interruption_check);

    ClearValues clear;
    const size_t pqc_count = reader.schema().pqc_count();
    // Row group `position` as it is in the input; `group` holds its rows
    // decrypted, or is null for a row group of no rows (a scan hands over
    // only row groups with rows).
    auto copy = [&](size_t position, const YalmReader::RowGroupColumns* group) {
        const uint32_t rows = reader.read_row_group_header(position).row_count;
        if (group != nullptr) {
            clear.take(*group);
        } else {
            clear.wipe();
            clear.values.resize(pqc_count);
        }
        for (const std::vector<std::string>& column : clear.values)
            if (column.size() != rows) throw std::logic_error("rekey: a row group was not read whole");
        writer.write_row_group_copy(rows, reader.structural_chunk_bytes(position), stats[position], clear.values,
                                    clear.presence);
        clear.wipe();
        std::vector<YalmRGStatEntry>().swap(stats[position]);
    };

    // Offset table entries are numbered by position (checked at open), so a
    // group's index is its position. One scan per row group: a scan of the
    // whole file would decrypt the next group while this one is written,
    // holding two at a time; each scan's buffers are freed before the next.
    for (size_t position = 0; position < groups; ++position) {
        YalmReader::QueryScope scope;
        scope.row_groups = std::vector<uint32_t>{static_cast<uint32_t>(position)};
        uint64_t section2_bytes = 0;
        bool copied = false;
        reader.scan({}, section2_bytes, 0, std::numeric_limits<uint64_t>::max(), scope,
                    [&](YalmReader::RowGroupColumns& group) {
                        if (group.row_group_index != position) throw std::logic_error("rekey: scan out of scope");
                        copy(position, &group);
                        copied = true;
                    });
        if (!copied) copy(position, nullptr);
    }
    writer.finalize();
}

// The output's options: the input's version (its Section 1 chunks are
// copied as they are), its metadata and the signing key, if any. Page-mode pages are
// packed again, compressed where that makes them smaller (the clear chunks
// are copied, so the compression reaches only them).
YalmWriterOptions output_options(const YalmReader& reader, const uint8_t* signing_key, size_t signing_key_len) {
    YalmWriterOptions options;
    options.format_version = std::make_pair(reader.file_header().version_major, reader.file_header().version_minor);
    if (reader.schema().has_sealed_pages()) options.compression.codec = YALM_CODEC_ZSTD;
    options.metadata = reader.metadata();
    options.signing_key = signing_key;
    options.signing_key_len = signing_key_len;
    return options;
}

}  // namespace

void rekey(const std::string& in_path, const std::string& out_path, const uint8_t* old_secret_key,
           const uint8_t* new_public_key, const uint8_t* new_key_id,
           const std::function<void()>& interruption_check, const uint8_t* signing_key,
           size_t signing_key_len) {
    YalmReader reader(in_path);
    // Checked once the input is open (so that a missing input is reported
    // as such) and before the output is created, which would truncate it.
    if (same_file(in_path, out_path)) throw std::runtime_error(msg::kRekeyOntoInput);
    reader.set_secret_key(old_secret_key);
    YalmWriter writer(out_path, reader.schema(), new_key_id, new_public_key,
                      output_options(reader, signing_key, signing_key_len));
    copy_rekeyed(reader, writer, interruption_check);
}

void rekey(const std::string& in_path, int out_fd, const std::string& out_path, const uint8_t* old_secret_key,
           const uint8_t* new_public_key, const uint8_t* new_key_id,
           const std::function<void()>& interruption_check, const uint8_t* signing_key,
           size_t signing_key_len) {
    OwnedFd out{out_fd};
    YalmReader reader(in_path);
    if (same_file(in_path, out.fd)) throw std::runtime_error(msg::kRekeyOntoInput);
    reader.set_secret_key(old_secret_key);
    YalmWriter writer(out.release(), out_path, reader.schema(), new_key_id, new_public_key,
                      output_options(reader, signing_key, signing_key_len));
    copy_rekeyed(reader, writer, interruption_check);
}

}  // namespace yalm
