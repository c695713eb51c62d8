#pragma once
// Subcommands of dtgen. Each generator lives in its own file and registers itself with a
// static Subcommand object, so adding one never touches main.cpp:
//
//   static int runFoo(const std::vector<std::string>& args);
//   static const dtgen::Subcommand foo("foo", "<folder> [--seed S]", runFoo);
//
// args are the words after the subcommand's name. Errors are thrown (std::exception or
// cv::Exception); main prints them and returns 1.
#include <map>
#include <string>
#include <vector>

namespace dtgen {

using SubcommandFn = int (*)(const std::vector<std::string>& args);

struct SubcommandEntry {
    std::string usage;
    SubcommandFn run;
};

// Registered subcommands by name.
std::map<std::string, SubcommandEntry>& subcommands();

struct Subcommand {
    Subcommand(const std::string& name, const std::string& usage, SubcommandFn run);
};

// "--key value" pairs from args[first] on; anything else is an error.
std::map<std::string, std::string> parseOptions(const std::vector<std::string>& args, size_t first);
// The option as a number (the whole text must be one), or `def` when it is absent.
double numberOption(const std::map<std::string, std::string>& opts, const std::string& key, double def);

}  // namespace dtgen
