/*
 * Returns the current local time as year-month-day-hour-minute-second text and also prints it on
 * standard output.
 */
#include "getTime.h"

#include <ctime>
#include <iostream>

std::string getTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[80];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
    std::cout << text << std::endl;
    return text;
}
