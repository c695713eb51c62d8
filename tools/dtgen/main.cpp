// dtgen: the project's test-data generator. `dtgen <subcommand> ...`; each subcommand is
// registered by its own file (subcommand.h).
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "subcommand.h"

int main(int argc, char** argv) {
    const auto& table = dtgen::subcommands();
    // Without a subcommand name, or with an unregistered one, prints the usage of every registered
    // subcommand, in name order, and exits with 2.
    const auto it = argc >= 2 ? table.find(argv[1]) : table.end();
    if (it == table.end()) {
        std::cerr << "usage:\n";
        for (const auto& entry : table)
            std::cerr << "  dtgen " << entry.first << " " << entry.second.usage << "\n";
        return 2;
    }
    try {
        // Passes the arguments after the name; a thrown exception prints its message and the exit
        // status becomes 1.
        return it->second.run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const cv::Exception& e) {
        std::cerr << "dtgen " << argv[1] << ": " << e.err << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "dtgen " << argv[1] << ": " << e.what() << std::endl;
    }
    return 1;
}
