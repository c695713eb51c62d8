#pragma once
// Running a program of the build for end-to-end tests.
#include <string>
#include <vector>

namespace dttest {

struct ProgramRun {
    int status;       // exit status; -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the shell command in the folder `dir` with standard input empty. Both output streams
// are captured in a temporary folder of their own, so nothing is written into `dir`.
ProgramRun runProgram(const std::string& dir, const std::string& command);

// The lines of a text, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace dttest
