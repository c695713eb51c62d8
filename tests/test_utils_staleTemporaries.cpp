// Temporaries named after a process: found by their exact names, removed only when their
// process has ended.
#include "utils/staleTemporaries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ChildPidNamespace.h"
#include "support/EndedProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

TEST(StaleTemporaries, ProcessIdIsReadOnlyWhereItIsWrittenSo) {
    const struct {
        const char* name;
        long id;
    } cases[] = {
        {"a.png.123.tmp", 123},
        {"a.png.2147483647.tmp", 2147483647},
        {"a.png.2147483648.tmp", -1},  // beyond any process id
        {"a.png.99999999999999999999.tmp", -1},
        {"a.png.0123.tmp", -1},
        {"a.png.0.tmp", -1},
        {"a.png.-5.tmp", -1},
        {"a.png.+5.tmp", -1},
        {"a.png.12x.tmp", -1},
        {"a.png..tmp", -1},
        {"a.png.tmp", -1},
        {"a.png.123.tmp.bak", -1},
        {"b.png.123.tmp", -1},
        {"a.png.123", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(processIdBetween(c.name, "a.png.", ".tmp"), c.id) << c.name;
    EXPECT_EQ(processIdBetween(".write-test-77", ".write-test-", ""), 77);
}

// Only regular files of ended processes go; a running process may be writing its own.
TEST(StaleTemporaries, OnlyFilesOfEndedProcessesAreRemoved) {
    dttest::TempDir tmp;
    const std::string ended = std::to_string(dttest::endedProcessId());
    const std::string running = std::to_string(getpid());
    for (const std::string& name : {"t." + ended, "t." + running, std::string("t.x"), "u." + ended})
        std::ofstream(tmp.file(name)) << "x";
    fs::create_directory(tmp.file("dir/"));
    std::ofstream(tmp.file("dir/t." + ended)) << "x";  // not directly in the folder
    const long other = dttest::endedProcessId();
    fs::create_directory(tmp.file("t." + std::to_string(other)));
    fs::create_symlink("t.x", tmp.file("t." + std::to_string(dttest::endedProcessId())));

    removeTemporariesOfEndedProcesses(
        tmp.path(), [](const std::string& name) { return processIdBetween(name, "t.", ""); },
        TemporaryWriters::lockHolder);
    EXPECT_FALSE(fs::exists(tmp.file("t." + ended)));
    for (const std::string& name : {"t." + running, std::string("t.x"), "u." + ended, "dir/t." + ended})
        EXPECT_TRUE(fs::is_regular_file(tmp.file(name))) << name;
    EXPECT_TRUE(fs::is_directory(tmp.file("t." + std::to_string(other))));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 6);

    // A folder that is not there has nothing to remove.
    removeTemporariesOfEndedProcesses(tmp.file("none"), [](const std::string&) { return 1L; },
                                      TemporaryWriters::anyProcess);
}

// A process of a child PID namespace (a container) sees none of the processes outside it: a
// live writer's id names no process there. Where any process may be writing, it removes
// nothing; where only the holder of the folder's lock writes, and it holds the lock, what
// is there is of ended processes.
TEST(StaleTemporaries, ChildPidNamespaceRemovesOnlyUnderTheLock) {
    dttest::TempDir tmp;
    const std::string live = "t." + std::to_string(getpid()), ended = "t." + std::to_string(dttest::endedProcessId());
    const auto writerOf = [](const std::string& name) { return processIdBetween(name, "t.", ""); };
    for (const std::string& name : {live, ended}) std::ofstream(tmp.file(name)) << "x";
    if (!dttest::runInChildPidNamespace(
            [&] { removeTemporariesOfEndedProcesses(tmp.path(), writerOf, TemporaryWriters::anyProcess); }))
        GTEST_SKIP() << "no child PID namespace can be made here";
    EXPECT_TRUE(fs::is_regular_file(tmp.file(live)));
    EXPECT_TRUE(fs::is_regular_file(tmp.file(ended)));

    ASSERT_TRUE(dttest::runInChildPidNamespace(
        [&] { removeTemporariesOfEndedProcesses(tmp.path(), writerOf, TemporaryWriters::lockHolder); }));
    EXPECT_FALSE(fs::exists(tmp.file(ended)));
}
