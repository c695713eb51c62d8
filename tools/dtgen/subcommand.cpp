/*
 * Keeps the table of subcommands, filled as each Subcommand object is constructed, and parses the
 * `--key value` options that follow a subcommand's positional arguments.
 */
#include "subcommand.h"

#include <stdexcept>

namespace dtgen {

std::map<std::string, SubcommandEntry>& subcommands() {
    static std::map<std::string, SubcommandEntry> table;  // built before any registration uses it
    return table;
}

Subcommand::Subcommand(const std::string& name, const std::string& usage, SubcommandFn run) {
    subcommands()[name] = SubcommandEntry{usage, run};
}

std::map<std::string, std::string> parseOptions(const std::vector<std::string>& args, size_t first) {
    std::map<std::string, std::string> opts;
    for (size_t i = first; i < args.size(); i += 2) {
        // Each option is a --key value pair; a token without --, or a last one lacking a value, is
        // an error.
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size())
            throw std::runtime_error("bad option " + args[i]);
        opts[args[i].substr(2)] = args[i + 1];
    }
    return opts;
}

double numberOption(const std::map<std::string, std::string>& opts, const std::string& key, double def) {
    const auto it = opts.find(key);
    if (it == opts.end())
        return def;
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(it->second, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Rejects partial parses: "12x" stops after 2 characters, so used is 2 but the size is 3.
    if (used == 0 || used != it->second.size())
        throw std::runtime_error("--" + key + " needs a number, not " + it->second);
    return v;
}

}  // namespace dtgen
