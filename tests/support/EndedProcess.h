#pragma once
// Files named after a process that has ended, as a killed run leaves them.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace dttest {

// The id of a child process that has ended and been waited for: no process has it until the
// system hands it out again, which it does only after going through the other free ids.
inline long endedProcessId() {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start a process");
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

}  // namespace dttest
