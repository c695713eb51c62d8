#pragma once
#include <string>

// How the temporary file beside a target is named. `fixed` ("<path>.tmp") lets a later run
// of the same program replace what an interrupted one left; `perProcess`
// ("<path>.<process id>.tmp") keeps the writes of runs that share a folder apart.
enum class TemporaryName { fixed, perProcess };

// The temporary file that writing `path` goes through.
std::string temporaryPathFor(const std::string& path, TemporaryName name);

// Writes `bytes` to the temporary file beside `path` and renames that file onto `path`, so
// the file holds all of the bytes or keeps its earlier state (or stays absent). Every write
// and the close are checked, since a full disk often shows only there. A failure removes
// the temporary file and raises an error naming the file and the system's reason.
void writeFileAtomically(const std::string& path, const std::string& bytes,
                         TemporaryName name = TemporaryName::fixed);
