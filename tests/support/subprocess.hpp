#pragma once
// Runs a real second process: its command line, standard input and extra environment in,
// its exit code and both output streams out.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A started program spoken to through its standard input and output; it inherits this
// process's environment and standard error.
class PipedProcess {
public:
    PipedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // False when its input is closed or it no longer reads.
    bool write(std::string_view bytes);
    // What it wrote next, waiting at most `patience`: empty when nothing came in time,
    // nothing at the end of its output.
    std::optional<std::string> read(std::chrono::milliseconds patience);
    // Closes its standard input and waits for it: its exit code, -1 when it did not exit normally.
    int finish();

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

// Runs a command line of the POSIX shell in `folder`: its exit code and both streams together.
// Under Wine the shell and the tools are the build machine's, reached through its Z: drive.
ProcessOutcome run_shell(const std::filesystem::path& folder, const std::string& command);

// A built executable of this project (tests get the build folder at compile time).
inline std::filesystem::path built_program(const std::string& name) {
#ifdef _WIN32
    return std::filesystem::path(KB_BINARY_DIR) / (name + ".exe");
#else
    return std::filesystem::path(KB_BINARY_DIR) / name;
#endif
}

}  // namespace kb::test
