#pragma once
#include <string>

// Writes `bytes` to "<path>.tmp" beside `path` and renames that file onto `path`, so the
// file holds all of the bytes or keeps its earlier state (or stays absent). Every write and
// the close are checked, since a full disk often shows only there. A failure removes the
// temporary file and raises an error naming the file and the system's reason.
void writeFileAtomically(const std::string& path, const std::string& bytes);
