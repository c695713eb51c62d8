// A program whose standard output cannot be written ends with a failure status and says so,
// whether the write failed at the end or while the program ran.
#include "demos/common/standardOutput.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace {

struct ChildRun {
    int status;       // exit status, -1 when the child did not exit normally
    std::string err;  // what it wrote to standard error
};

// Runs `body` in a child process whose standard output goes to `stdoutPath` and exits with
// what body returns.
ChildRun runWithStandardOutput(const std::string& stdoutPath, const std::function<int()>& body) {
    dttest::TempDir tmp;
    const std::string errPath = tmp.file("err");
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(stdoutPath.c_str(), "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr)) _exit(99);
        const int status = body();
        std::fflush(stderr);
        _exit(status);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    std::ifstream in(errPath);
    std::stringstream err;
    err << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err.str()};
}

const char kLost[] = "wren: standard output could not be written";

}  // namespace

TEST(StandardOutput, ALostOutputFailsTheRunAndAWrittenOneDoesNot) {
    dttest::TempDir tmp;
    const std::string file = tmp.file("out.txt");
    const struct {
        const char* what;
        std::string target;
        int status, failureStatus;
        bool flushWhileRunning;  // a line written with std::endl, so the write fails early
        int expected;
    } cases[] = {
        {"written to a file", file, 0, 1, false, 0},
        {"written to a file, the run failed", file, 2, 1, true, 2},
        {"a full device, pending at the end", "/dev/full", 0, 1, false, 1},
        {"a full device, failed while running", "/dev/full", 0, 1, true, 1},
        {"a full device, the program's own failure status", "/dev/full", 0, 2, false, 2},
        {"a full device, the run had failed already", "/dev/full", 3, 1, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildRun r = runWithStandardOutput(c.target, [&] {
            std::cout << "Alpha 1 is 1.00000000000000";
            if (c.flushWhileRunning) std::cout << std::endl;
            std::printf("a line through C's stream\n");
            return demos::finishStandardOutput("wren", c.status, c.failureStatus);
        });
        EXPECT_EQ(r.status, c.expected);
        if (c.target == file) {
            EXPECT_EQ(r.err.find(kLost), std::string::npos) << r.err;
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_NE(text.str().find("a line through C's stream"), std::string::npos);
        } else {
            EXPECT_NE(r.err.find(kLost), std::string::npos) << r.err;
        }
    }
}
