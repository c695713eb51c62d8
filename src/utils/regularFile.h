#pragma once
#include <string>

// Input files are read only when they are regular files: opening a named pipe waits for a
// writer that may never come, a device may read without end, and a folder reads as nothing.
// Raises an error naming `path` when it exists and is anything else; a missing path is left
// to the caller, whose message says what was looked for. Nothing is opened.
void refuseUnlessRegularFile(const std::string& path);
