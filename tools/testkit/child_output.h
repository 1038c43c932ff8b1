#pragma once
// Benchmarks that measure a case in a fresh process of their own: run it, take what it prints.
#include <string>
#include <vector>

namespace tavilo::testkit {

struct ChildOutput {
    int status = 0;   // as waitpid gives it
    std::string out;  // everything the child wrote to its standard output
};

// Runs argv[0] with the other items as its arguments and this process's environment, reads its
// standard output to the end and waits for it. Throws std::runtime_error when it cannot start.
ChildOutput run_for_output(const std::vector<std::string>& argv);

}  // namespace tavilo::testkit
