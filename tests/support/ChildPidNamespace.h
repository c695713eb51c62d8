#pragma once
// Runs code as a process of a child PID namespace, as in a container: it sees its own
// processes only, and the ids of this one's name no process there.
#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace dttest {

// Runs `f` in process 1 of a new PID namespace and waits for it. False when the namespace
// cannot be made (that needs privileges), when `f` was not run.
inline bool runInChildPidNamespace(const std::function<void()>& f) {
    const int kNoNamespace = 77;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(kNoNamespace);
        // The first child made after unshare is the namespace's process 1.
        const pid_t inner = fork();
        if (inner < 0) _exit(kNoNamespace);
        if (inner == 0) {
            f();
            _exit(0);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace dttest
