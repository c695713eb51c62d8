/*
 * Runs a shell command in a folder with its standard output and error redirected to files in a
 * fresh temporary folder, then reads both files back. The TempDir lives only for the call.
 */
#include "support/ProgramRun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/TempDir.h"

namespace dttest {
namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ProgramRun runProgram(const std::string& dir, const std::string& command) {
    const TempDir capture;
    const std::string out = capture.file("stdout"), err = capture.file("stderr");
    const std::string line =
        "cd '" + dir + "' && " + command + " > '" + out + "' 2> '" + err + "' < /dev/null";
    const int rc = std::system(line.c_str());
    // std::system returns a wait status. A program ended by a signal yields -1 instead of an exit
    // code.
    return ProgramRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readAll(out), readAll(err)};
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline. A final newline adds no empty line, but a final unterminated
    // line is still returned.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace dttest
