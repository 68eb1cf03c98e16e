// The descriptors of writers, journals, readers and rekeying: a writer given
// a descriptor writes through it and never opens its path by name (a name
// swapped for a link meanwhile is not written through), and no descriptor
// is inherited by programs the caller starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "id_secret_table.h"
#include "reader_test_support.h"
#include "yalm_journal.h"
#include "yalm_messages.h"
#include "yalm_rekey.h"

namespace {

using namespace yalm_reader_test;
using id_secret_table::group;
using id_secret_table::schema;

const uint8_t kKeyId[YALM_KEY_ID_LEN] = {0x64, 0x65, 0x73, 0x63};
const uint8_t kNewKeyId[YALM_KEY_ID_LEN] = {0x6e, 0x65, 0x77};

void write(YalmWriter& w, const RowGroupInput& g) { w.write_row_group(g.rows, g.structural, g.pqc, g.validity); }

uint64_t rows_of(const std::string& path) { return YalmReader(path).file_header().total_rows; }

// A descriptor of a new file at `path`, created as the Python layer creates
// its temporary; then the name is taken by a link to `victim` and the file
// opened lives on as `moved`.
int created_then_swapped(const std::string& path, const std::string& moved, const std::string& victim) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    require(fd >= 0, "creating " + path);
    std::filesystem::rename(path, moved);
    std::filesystem::create_symlink(victim, path);
    return fd;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Descriptors, AWriterGivenADescriptorWritesThroughItAlone) {
    TempDir dir;
    const std::string victim = dir.path("victim");
    const Bytes precious = {'k', 'e', 'e', 'p'};
    write_file(victim, precious);

    const int fd = created_then_swapped(dir.path("t.tmp"), dir.path("w.yalm"), victim);
    {
        YalmWriter writer(fd, dir.path("t.tmp"), schema(), kKeyId, file_keys().public_key.data(),
                          journalled(dir.path("t.tmp"), false));
        write(writer, group(0, 10));
        writer.finalize();
        EXPECT_FALSE(is_open(fd)) << "finalize closes the descriptor taken over";
    }
    EXPECT_EQ(read_file(victim), precious);
    EXPECT_EQ(rows_of(dir.path("w.yalm")), 10u);

    // Rekeying through a descriptor likewise.
    const int out = created_then_swapped(dir.path("r.tmp"), dir.path("r.yalm"), victim);
    yalm::rekey(dir.path("w.yalm"), out, dir.path("r.tmp"), file_keys().secret_key.data(),
                other_keys().public_key.data(), kNewKeyId);
    EXPECT_FALSE(is_open(out));
    EXPECT_EQ(read_file(victim), precious);
    EXPECT_EQ(rows_of(dir.path("r.yalm")), 10u);

    // A descriptor is taken over also by a call that refuses: it is closed.
    const int refused = ::open(dir.path("x.tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    YalmSchema bad = schema();
    bad.column_count = 3;
    EXPECT_EQ(error_of([&] { YalmWriter w(refused, dir.path("x.tmp"), bad, kKeyId, nullptr); }),
              yalm::msg::kColumnCountMismatch);
    EXPECT_FALSE(is_open(refused));
    const int onto_input = ::open(dir.path("w.yalm").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(error_of([&] {
                  yalm::rekey(dir.path("w.yalm"), onto_input, dir.path("w.yalm"), file_keys().secret_key.data(),
                              other_keys().public_key.data(), kNewKeyId);
              }),
              yalm::msg::kRekeyOntoInput);
    EXPECT_FALSE(is_open(onto_input));
    EXPECT_EQ(rows_of(dir.path("w.yalm")), 10u);
}

// Every descriptor open on a file of `dir` while a writer with its journal
// and a reader are open is closed on exec.
TEST(Descriptors, NoneIsInheritedByProgramsStarted) {
    TempDir dir;
    write_table(dir.path("r.yalm"), schema(), {group(0, 3)});
    YalmWriter writer(dir.path("w.yalm"), schema(), kKeyId, file_keys().public_key.data(),
                      journalled(dir.path("w.yalm"), false));
    write(writer, group(0, 3));
    YalmReader reader(dir.path("r.yalm"));

    const std::string prefix = dir.path("");
    int ours = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind(prefix, 0) != 0) continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++ours;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    // The writer's file, the journal and the journal's own descriptor of the
    // file, and the reader's file.
    EXPECT_GE(ours, 4);
}

}  // namespace
