#include "utils/textFile.h"

#include "utils/atomicFile.h"

// Text is written byte for byte: line ends stay as the caller wrote them.
void writeTextFile(const std::string& path, const std::string& contents) { writeFileAtomically(path, contents); }
