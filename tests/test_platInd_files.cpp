#include "platInd/platInd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "support/EndedProcess.h"
#include "support/TempDir.h"

using dttest::TempDir;

TEST(PlatInd, MakedirCreatesOneLevelOnly) {
    TempDir tmp;
    EXPECT_EQ(PlatInd::makedir(tmp.file("a")), 0);
    EXPECT_EQ(PlatInd::makedir(tmp.file("a")), -1) << "existing directory";
    EXPECT_EQ(PlatInd::makedir(tmp.file("missing/b")), -1) << "parent missing";
    struct stat st {};
    EXPECT_NE(stat(tmp.file("missing").c_str(), &st), 0);
}

TEST(PlatInd, FexistNeedsAReadableFile) {
    TempDir tmp;
    std::ofstream(tmp.file("f.txt")) << "x";
    EXPECT_TRUE(PlatInd::fexist(tmp.file("f.txt")));
    EXPECT_FALSE(PlatInd::fexist(tmp.file("nothing.txt")));
    chmod(tmp.file("f.txt").c_str(), 0);
    if (geteuid() != 0) {  // root reads anything
        EXPECT_FALSE(PlatInd::fexist(tmp.file("f.txt")));
    }
}

TEST(PlatInd, ListsSubdirectoriesAfterExistingEntries) {
    TempDir tmp;
    std::ofstream(tmp.file("a.txt")) << "a";
    std::ofstream(tmp.file("b.txt")) << "b";
    PlatInd::makedir(tmp.file("x"));
    PlatInd::makedir(tmp.file("y"));
    std::vector<std::string> files{"kept"};
    ASSERT_EQ(PlatInd::getDirList(tmp.path(), files), 0);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], "kept");
    std::vector<std::string> found(files.begin() + 1, files.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"x", "y"}));

    std::vector<std::string> none{"kept"};
    EXPECT_EQ(PlatInd::getDirList(tmp.file("missing"), none), -1);
    EXPECT_EQ(none, std::vector<std::string>{"kept"});
    EXPECT_EQ(PlatInd::getDirList(tmp.file("x"), none), 0);
    EXPECT_EQ(none.size(), 1u);
}

// What a path names is found without opening it: a named pipe would hold an open.
TEST(PlatInd, PathKindDoesNotOpenThePath) {
    TempDir tmp;
    std::ofstream(tmp.file("plain")) << "x";
    ASSERT_EQ(mkfifo(tmp.file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(PlatInd::pathKind(tmp.file("plain")), PlatInd::PathKind::regularFile);
    EXPECT_EQ(PlatInd::pathKind(tmp.path()), PlatInd::PathKind::directory);
    EXPECT_EQ(PlatInd::pathKind(tmp.file("pipe")), PlatInd::PathKind::other);
    EXPECT_EQ(PlatInd::pathKind(tmp.file("none")), PlatInd::PathKind::missing);
}

// A folder's lock is one holder's: a second lock of the same folder, through a descriptor of
// its own, is refused at once (without waiting) until the first lets go; whatever is deleted
// in the folder, the lock holds. A folder that is not there is a different failure.
TEST(PlatInd, LockFolderHasOneHolderAtATime) {
    TempDir tmp;
    const std::string path = tmp.file("run");
    ASSERT_EQ(PlatInd::makedir(path), 0);
    std::ofstream(path + "/.plover.lock");
    const int first = PlatInd::lockFolder(path);
    ASSERT_GE(first, 0);
    EXPECT_EQ(PlatInd::lockFolder(path), -1);
    std::remove((path + "/.plover.lock").c_str());
    EXPECT_EQ(PlatInd::lockFolder(path), -1) << "a deleted file freed the folder";
    EXPECT_TRUE(PlatInd::lockedFolderIsAt(first, path));
    PlatInd::unlockFolder(first);
    const int again = PlatInd::lockFolder(path);
    EXPECT_GE(again, 0);
    PlatInd::unlockFolder(again);

    EXPECT_EQ(PlatInd::lockFolder(tmp.file("no/such/run")), -2);
    EXPECT_EQ(errno, ENOENT);
    std::ofstream(tmp.file("plain")) << "x";
    EXPECT_EQ(PlatInd::lockFolder(tmp.file("plain")), -2);
    EXPECT_EQ(errno, ENOTDIR);
}

// An empty locked folder can be removed and made anew; the lock then holds the old one.
TEST(PlatInd, LockedFolderMadeAnewIsNoLongerTheLockedOne) {
    TempDir tmp;
    const std::string path = tmp.file("run");
    ASSERT_EQ(PlatInd::makedir(path), 0);
    const int held = PlatInd::lockFolder(path);
    ASSERT_GE(held, 0);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    EXPECT_FALSE(PlatInd::lockedFolderIsAt(held, path)) << "removed";
    ASSERT_EQ(PlatInd::makedir(path), 0);
    EXPECT_FALSE(PlatInd::lockedFolderIsAt(held, path)) << "made anew";
    PlatInd::unlockFolder(held);
}

// A process that has ended is known to be gone; a running one, or an id that names no
// single process, is not.
TEST(PlatInd, ProcessExistsUntilItHasEnded) {
    EXPECT_TRUE(PlatInd::processExists(PlatInd::processId()));
    EXPECT_FALSE(PlatInd::processExists(dttest::endedProcessId()));
    for (const long id : {0L, -1L, 1L << 40}) EXPECT_TRUE(PlatInd::processExists(id)) << id;
}

// Whoever may write in a folder can put a named pipe under the name of its lock file. The
// open of a pipe waits for a writer, so a user who may not write the pipe (not root, which
// opens it for writing, and for whom that open does not wait) would wait for ever. The file
// is opened without waiting and refused as no regular file, whether it is to be made or not.
// Run in a child as "nobody" when this is root; a child that has not ended after 20 s is
// ended and counts as waiting.
TEST(PlatInd, LockFileThatIsANamedPipeIsRefusedAtOnce) {
    TempDir tmp;
    const std::string path = tmp.file("run");
    ASSERT_EQ(PlatInd::makedir(path), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(mkfifo((path + "/.plover-lock").c_str(), 0444), 0);
    const int folder = PlatInd::openFolderForNames(path);
    ASSERT_GE(folder, 0);
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "made when missing" : "locked where it is");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            const int handle = PlatInd::lockFileIn(folder, ".plover-lock", create);
            _exit(handle == -2 && errno == ENXIO ? 0 : 1);
        }
        int status = 0;
        bool ended = false;
        for (int waited = 0; waited < 2000 && !ended; waited++) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended) usleep(10000);
        }
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended) << "the open waits on the pipe";
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "privileges cannot be dropped here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused as no regular file";
    }
    close(folder);
}
