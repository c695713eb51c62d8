// Files written whole or not at all, with every failure reported: a full disk included.
#include "utils/atomicFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "bufferer/Bufferer.h"
#include "support/CvErrorCheck.h"
#include "support/FileSizeLimit.h"
#include "support/RecordBytes.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

TEST(AtomicFile, WritesEveryByteAndReplacesTheFileWhole) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    const std::string bytes("\x89PNG\r\n\x1a\n\0\0\xff", 11);
    writeFileAtomically(path, bytes);
    EXPECT_EQ(dttest::readFileBytes(path), bytes);
    writeFileAtomically(path, "x");
    EXPECT_EQ(dttest::readFileBytes(path), "x");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Runs that share a folder write through temporary files of their own: the process id is
// part of the name, so no run renames a file another run is still writing.
TEST(AtomicFile, PerProcessTemporaryNamesCarryTheProcessId) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    EXPECT_EQ(temporaryPathFor(path, TemporaryName::fixed), path + ".tmp");
    EXPECT_EQ(temporaryPathFor(path, TemporaryName::perProcess), path + "." + std::to_string(getpid()) + ".tmp");

    // Another process's temporary file of the same target is left alone.
    const std::string other = path + ".1.tmp";
    std::ofstream(other) << "half";
    writeFileAtomically(path, "x", TemporaryName::perProcess);
    EXPECT_EQ(dttest::readFileBytes(path), "x");
    EXPECT_EQ(dttest::readFileBytes(other), "half");
    EXPECT_FALSE(fs::exists(temporaryPathFor(path, TemporaryName::perProcess)));

    // Failures name this process's file and remove it.
    {
        const std::string mine = temporaryPathFor(path, TemporaryName::perProcess);
        dttest::FileSizeLimit full(0);
        EXPECT_CV_ERROR(writeFileAtomically(path, "y", TemporaryName::perProcess), dttest::kAnyCode,
                        "cannot write " + mine + ": File too large");
        EXPECT_FALSE(fs::exists(mine));
    }
    EXPECT_EQ(dttest::readFileBytes(path), "x");
}

// A full disk shows only when the buffered bytes reach the system. A file size limit makes
// the writes fail as a full disk does.
TEST(AtomicFile, FullDiskIsAnErrorAndLeavesTheOldFile) {
    dttest::TempDir tmp;
    const std::string path = tmp.file("a.png");
    writeFileAtomically(path, "old");
    {
        dttest::FileSizeLimit full(10);
        EXPECT_CV_ERROR(writeFileAtomically(path, std::string(100, 'x')), dttest::kAnyCode,
                        "cannot write " + path + ".tmp: File too large");
    }
    EXPECT_EQ(dttest::readFileBytes(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // So is a single byte, which stays in the library's buffer until the close.
    {
        dttest::FileSizeLimit full(0);
        EXPECT_CV_ERROR(writeFileAtomically(path, "y"), dttest::kAnyCode,
                        "cannot write " + path + ".tmp: File too large");
    }
    EXPECT_EQ(dttest::readFileBytes(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Whoever can write in an output folder can plant a link under the name of a temporary file
// that a run is about to write, leading to a file of another user's (or to a name where a
// file would be made). Every kind of temporary is made anew by the run: the run writes its
// file, and what the link leads to is untouched.
TEST(AtomicFile, PlantedLinksAtTemporariesAreNotFollowed) {
    dttest::TempDir tmp;
    fs::create_directory(tmp.file("out"));
    fs::create_directory(tmp.file("elsewhere"));
    const std::string victim = tmp.file("elsewhere/victim"), absent = tmp.file("elsewhere/absent");
    const std::string pid = std::to_string(getpid());
    const int held = open(tmp.file("out").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    const WriteFolder folder(held, "out/");
    const struct {
        const char* what;
        const char* target;
        std::string temporary;
        std::function<void(const std::string& target)> write;
        std::string written;
    } cases[] = {
        {"a file's fixed temporary", "a.txt", "a.txt.tmp",
         [](const std::string& t) { writeFileAtomically(t, "new"); }, "new"},
        {"a file's temporary named for the process", "a.png", "a.png." + pid + ".tmp",
         [](const std::string& t) { writeFileAtomically(t, "new", TemporaryName::perProcess); }, "new"},
        {"a container's fixed temporary", "m.dtm", "m.dtm.tmp",
         [](const std::string& t) {
             Bufferer b(t, std::ios::out | std::ios::binary);
             b.write("k", 3);
             b.close();
         },
         dttest::intRecord("k", 3)},
        {"a container's temporary named for the process", "train.dtm", "train.dtm." + pid + ".tmp",
         [&folder](const std::string&) {
             Bufferer b(folder, "train.dtm", TemporaryName::perProcess);
             b.write("k", 3);
             b.close();
         },
         dttest::intRecord("k", 3)},
        {"an image's temporary in a held folder", "v.png", "v.png." + pid + ".tmp",
         [&folder](const std::string&) { writeFileAtomically(folder, "v.png", "png", TemporaryName::perProcess); },
         "png"},
    };
    for (const auto& c : cases) {
        for (const std::string& leadsTo : {victim, absent}) {
            SCOPED_TRACE(std::string(c.what) + " leading to " + leadsTo);
            std::ofstream(victim) << "victim";
            fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
            fs::remove(absent);
            const std::string target = tmp.file(std::string("out/") + c.target);
            fs::create_symlink(leadsTo, tmp.file("out/" + c.temporary));
            c.write(target);
            EXPECT_EQ(dttest::readFileBytes(target), c.written);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(dttest::readFileBytes(victim), "victim");
            EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("out/" + c.temporary))));
            fs::remove(target);
        }
    }
    close(held);
}

namespace {

// Runs `write` in a child process as the user `uid` (this process's own user when it is
// geteuid()); returns "" when it wrote, otherwise the message it raised.
std::string writeAs(uid_t uid, const std::function<void()>& write) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string message;
        if (uid != geteuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            message = "cannot become uid " + std::to_string(uid);
        else
            try {
                write();
            } catch (const cv::Exception& e) {
                message = e.err;
            }
        const bool sent = ::write(pipeFds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
        _exit(sent ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? message : "the child failed: " + message;
}

}  // namespace

// A user may keep an output file or folder elsewhere through a symbolic link. A linked file,
// whoever made the link, is replaced by the new file, and what the link leads to is never
// opened. A linked folder is written into when the link belongs to the user who runs the
// program or to root; one that another user made is refused, naming it and its owner, and
// nothing is written through it. Links of other users are made by root: those rows need it.
TEST(AtomicFile, LinkedTargetsAndFoldersOfTheirOwners) {
    const uid_t me = geteuid(), nobody = 65534, unnamed = 65533;
    const std::string ownerNobody = "user nobody (uid 65534)", ownerUnnamed = "uid 65533";
    enum Kind { image, container, folder };
    const struct {
        const char* what;
        Kind kind;
        uid_t linkOwner, runner;
        std::string refusedOwner;  // empty when the write goes through
    } cases[] = {
        {"a file, linked by the runner", image, me, me, ""},
        {"a file, linked by another user", image, nobody, me, ""},
        {"a container, linked by another user", container, nobody, me, ""},
        {"a folder, linked by the runner", folder, me, me, ""},
        {"a folder, linked by another user", folder, nobody, me, ownerNobody},
        {"a folder, linked by root, run by another user", folder, 0, nobody, ""},
        {"a folder, linked by the runner, who is not root", folder, nobody, nobody, ""},
        {"a folder, linked by a user without an account", folder, unnamed, nobody, ownerUnnamed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.linkOwner != me || c.runner != me) && me != 0) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        dttest::TempDir tmp;
        fs::permissions(tmp.path(), fs::perms::all);
        const std::string out = tmp.file("out"), elsewhere = tmp.file("elsewhere");
        for (const std::string& dir : {out, elsewhere}) {
            fs::create_directory(dir);
            fs::permissions(dir, fs::perms::all);
        }
        const std::string victim = elsewhere + "/victim", link = out + (c.kind == folder ? "/1_segm" : "/a.png");
        std::ofstream(victim) << "victim";
        fs::create_symlink(c.kind == folder ? "../elsewhere" : victim, link);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

        const std::string message = writeAs(c.runner, [&] {
            const WriteFolder in(out + "/");
            if (c.kind == folder) {
                writeFileAtomically(subfolder(in, "1_segm"), "v.png", "png", TemporaryName::perProcess);
            } else if (c.kind == container) {
                Bufferer b(in, "a.png", TemporaryName::perProcess);
                b.write("k", 3);
                b.close();
            } else {
                writeFileAtomically(in, "a.png", "png", TemporaryName::perProcess);
            }
        });
        EXPECT_EQ(dttest::readFileBytes(victim), "victim");
        if (c.kind != folder) {
            EXPECT_EQ(message, "");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
            EXPECT_EQ(dttest::readFileBytes(link), c.kind == container ? dttest::intRecord("k", 3) : "png");
        } else if (c.refusedOwner.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(dttest::readFileBytes(elsewhere + "/v.png"), "png");
        } else {
            EXPECT_EQ(message, "the folder " + link + " is a symbolic link of " + c.refusedOwner +
                                   ", who is neither the user running this program nor root: it is not followed; "
                                   "remove it, or make the link yourself");
            EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator{}), 1);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator{}), 1) << "a temporary left";
    }
}

// What has the name of a folder to make and is no folder is named in the message; a link that
// may be followed but leads to no folder is named with where it leads.
TEST(AtomicFile, FolderNameHeldByAnotherKindSaysWhatIsThere) {
    dttest::TempDir tmp;
    const WriteFolder folder(tmp.path() + "/");
    std::ofstream(tmp.file("0_segm")) << "a file";
    ASSERT_EQ(mkfifo(tmp.file("1_segm").c_str(), 0600), 0);
    fs::create_symlink("0_segm", tmp.file("2_segm"));
    fs::create_symlink("missing", tmp.file("3_segm"));
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"0_segm", "cannot make the folder " + tmp.file("0_segm") + ": a file has that name"},
        {"1_segm", "cannot make the folder " + tmp.file("1_segm") + ": a named pipe has that name"},
        {"2_segm", "cannot open the folder " + tmp.file("2_segm") + ", a symbolic link to 0_segm: Not a directory"},
        {"3_segm",
         "cannot open the folder " + tmp.file("3_segm") + ", a symbolic link to missing: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_CV_ERROR(subfolder(folder, c.name), dttest::kAnyCode, c.message) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("missing"))));
}

// A folder that is a regular file cannot hold the file, whoever runs the test (permission
// bits would not stop root).
TEST(AtomicFile, FolderThatIsAFileIsAnError) {
    dttest::TempDir tmp;
    std::ofstream(tmp.file("plain")) << "not a folder";
    const std::string path = tmp.file("plain/a.png");
    EXPECT_CV_ERROR(writeFileAtomically(path, "x"), dttest::kAnyCode,
                    "cannot open " + path + ".tmp for writing: Not a directory");
    EXPECT_EQ(dttest::readFileBytes(tmp.file("plain")), "not a folder");
}
