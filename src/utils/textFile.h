#pragma once
#include <string>

// Writes `contents` to a temporary file beside `path` and renames it onto `path`, so that
// the file either holds all of the text or is absent (or keeps its previous version); the
// presence of some text files marks finished work. Raises an error naming the file when
// it cannot be written.
void writeTextFile(const std::string& path, const std::string& contents);
