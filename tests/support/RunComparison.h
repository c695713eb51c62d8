#pragma once
// Comparing two runs of a program over their own copies of a tree (one thread against
// several, or an interrupted run against a whole one), and stopping a run midway.
#include <sys/types.h>

#include <map>
#include <string>

namespace dttest {

// Standard output with the times masked, the only lines two runs of the same work may differ
// in: timestamps ("YYYY-mm-dd-HH-MM-SS") and the figures of the lines that report CPU times
// ("Total Time Taken :", "segmentation time for cur video is: ", "Elapsed Time: ").
std::string maskTimes(const std::string& out);

// Every regular file under `root`, by its path relative to `root`, with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& root);

// Expects the same files in both maps, with the same bytes; failures name the file.
void expectSameFiles(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want);

// The files of `files` whose name ends in `suffix`.
std::map<std::string, std::string> filesEndingIn(const std::map<std::string, std::string>& files,
                                                  const std::string& suffix);

// What a killed run leaves under a mixture output's name must be whole: expects `dtm`, when it
// exists, to read as a mixture. When it does not exist, plants a half-written temporary file
// beside it (a unit in flight leaves no more) for the resumed run to write anew, and returns
// true.
bool expectWholeOrPlantHalfWritten(const std::string& dtm);

// The command `command` (a program, with variable assignments before it and arguments after
// it, as a shell reads them) run in the folder `dir` in the background, its output
// discarded; killed with SIGKILL when the object goes and it still runs.
class BackgroundProgram {
public:
    BackgroundProgram(const std::string& dir, const std::string& command);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Whether the program still runs.
    bool running();
    // Ends the program at once with SIGKILL, as a crash or a power cut would.
    void kill();

private:
    pid_t pid_;
    bool reaped_ = false;
};

}  // namespace dttest
