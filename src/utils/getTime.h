#pragma once
#include <string>

// The local time as "%Y-%m-%d-%H-%M-%S", also printed on a line of its own.
std::string getTime();
