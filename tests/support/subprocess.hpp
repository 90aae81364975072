#pragma once
// Runs a real second process: its command line, standard input and extra environment in,
// its exit code and both output streams out.
#include <filesystem>
#include <string>
#include <vector>

namespace kb::test {

struct ProcessOutcome {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// `arguments` follow the program path. `environment` entries ("NAME=value") are added to,
// or replace, the current environment.
ProcessOutcome run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::string& input = {}, const std::vector<std::string>& environment = {});

// A built executable of this project (tests get the build folder at compile time).
inline std::filesystem::path built_program(const std::string& name) { return std::filesystem::path(KB_BINARY_DIR) / name; }

}  // namespace kb::test
