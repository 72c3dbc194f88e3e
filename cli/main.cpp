/*
 * Passes the arguments after the program name and the three standard streams to runCli.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return zel::runCli(args, std::cin, std::cout, std::cerr);
}
