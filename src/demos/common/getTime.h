#pragma once
#include <cstdio>
#include <ctime>
#include <string>

// The local time as "%Y-%m-%d-%H-%M-%S", also printed on a line of its own.
inline std::string getTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
    std::puts(text);
    std::fflush(stdout);
    return text;
}
