/*
 * Returns a local time stamp and prints it to standard output, flushed at once.
 */
#include "utils/getTime.h"

#include <cstdio>
#include <ctime>

std::string getTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
    std::puts(text);
    std::fflush(stdout);
    return text;
}
