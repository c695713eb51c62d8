/*
 * Helpers for end-to-end comparisons: masking time stamps and timing lines in program output,
 * snapshotting a folder's files into a map from relative path to bytes, and comparing two such
 * maps. BackgroundProgram forks a shell that execs the command, and tracks whether the child has
 * been reaped so that the destructor kills it only while it may still run.
 * expectWholeOrPlantHalfWritten checks that a mixture file either reads back whole or is absent,
 * and in the second case leaves a partial .tmp beside it.
 */
#include "support/RunComparison.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "bufferer/Bufferer.h"
#include "dytex/DytexMix.h"
#include "support/RecordBytes.h"

namespace dttest {

std::string maskTimes(const std::string& out) {
    // Matches a stamp of six hyphen-separated digit groups, such as 4-2-2-2-2-2 digits.
    static const std::regex stamp("\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}");
    const char* const timed[] = {"Total Time Taken :", "segmentation time for cur video is: ", "Elapsed Time: "};
    std::istringstream in(out);
    std::string masked;
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, stamp, "<time>");
        for (const std::string prefix : timed)
            if (line.rfind(prefix, 0) == 0) line = prefix + "<time>";
        // Each line is re-terminated with a newline, so output whose last line lacked one gains
        // it.
        masked += line + "\n";
    }
    return masked;
}

std::map<std::string, std::string> filesUnder(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), root).string()] = readFileBytes(e.path().string());
    return files;
}

void expectSameFiles(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
    for (const auto& [name, bytes] : want) {
        const auto it = got.find(name);
        if (it == got.end())
            ADD_FAILURE() << name << " is missing";
        else
            EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
    // The second pass reports files that were produced but not expected.
    for (const auto& [name, bytes] : got) EXPECT_TRUE(want.count(name)) << name << " is not expected";
}

std::map<std::string, std::string> filesEndingIn(const std::map<std::string, std::string>& files,
                                                  const std::string& suffix) {
    std::map<std::string, std::string> some;
    for (const auto& [name, bytes] : files)
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            some[name] = bytes;
    return some;
}

BackgroundProgram::BackgroundProgram(const std::string& dir, const std::string& command) {
    // The shell becomes the program (through env, which takes the command's variable
    // assignments), so that the signal reaches the program itself.
    const std::string line = "cd '" + dir + "' && exec env " + command + " > /dev/null 2>&1 < /dev/null";
    pid_ = fork();
    // fork returns a negative value when no child could be created.
    if (pid_ < 0) throw std::runtime_error("cannot start " + command);
    if (pid_ == 0) {
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the child without running the parent's
        // destructors or flushing its buffers.
        _exit(127);
    }
}

BackgroundProgram::~BackgroundProgram() {
    if (!reaped_) kill();
}

bool BackgroundProgram::running() {
    if (reaped_) return false;
    int status = 0;
    // WNOHANG returns at once. Only a return equal to pid_ means the child has ended and been
    // reaped.
    reaped_ = waitpid(pid_, &status, WNOHANG) == pid_;
    return !reaped_;
}

void BackgroundProgram::kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // This blocking wait reaps the killed child, so no zombie is left behind.
    waitpid(pid_, &status, 0);
    reaped_ = true;
}

// Returns false after expecting an existing file to read without throwing. When the file is
// absent, it writes a partial .tmp next to it and returns true.
bool expectWholeOrPlantHalfWritten(const std::string& dtm) {
    if (std::filesystem::exists(dtm)) {
        DytexMix whole;
        Bufferer in(dtm, std::ios::in | std::ios::binary);
        EXPECT_NO_THROW(in.read(whole)) << dtm;
        return false;
    }
    std::ofstream(dtm + ".tmp") << "half";
    return true;
}

}  // namespace dttest
