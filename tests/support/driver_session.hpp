#pragma once
// kestrelbloom-driver as a real second process, spoken to one request at a time: each call
// waits for its own answer before the next is sent, so a later call sees what an earlier one
// left behind, on disk and in the driver's memory (the recent-download cache).
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"

namespace kb::test {

class DriverSession {
public:
    // `arguments` follow the program path (the driver's test flags among them). The driver
    // inherits this process's environment and standard error.
    explicit DriverSession(const std::vector<std::string>& arguments = {});
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // The answer line of the call, {"id":n,"ok":<result>} or {"id":n,"err":"<sentence>"}.
    // Throws when the driver ends or stays silent for `patience` first.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::milliseconds patience = std::chrono::seconds(30));

    // Closes the driver's standard input and waits for it: its exit code, -1 when killed.
    int finish();

private:
    std::string read_line(std::chrono::steady_clock::time_point deadline);

    PipedProcess driver_;
    bool finished_ = false;
    std::string pending_;
    int next_id_ = 0;
    int exit_code_ = -1;
};

// One driver process given every request line at once, then its standard input closed:
// what it wrote, line by line. A line that is neither an answer nor an event throws.
struct DriverRun {
    std::map<int, nlohmann::json> answers;  // the answer lines by id
    std::vector<int> order;                 // the ids in the order they were answered
    std::vector<nlohmann::json> events;     // the event lines
    int exit_code = -1;
    std::string err;  // its standard error
};

// `arguments` follow the program path; `environment` entries ("NAME=value") are added to, or
// replace, this process's environment.
DriverRun run_driver(const std::vector<nlohmann::json>& requests, const std::vector<std::string>& arguments = {},
                     const std::vector<std::string>& environment = {});

// As run_driver, with request lines written as they are (text no JSON writer would make).
DriverRun run_driver_lines(const std::vector<std::string>& lines, const std::vector<std::string>& arguments = {});

// As run_driver, but the driver runs as the unprivileged user nobody (through setpriv), so a
// read-only folder refuses it as it refuses a user. Only root can do this: tests check
// running_as_root() first and skip otherwise. Every folder the driver needs must be reachable
// by that user (see give_to_unprivileged_user).
DriverRun run_unprivileged_driver(const std::vector<nlohmann::json>& requests,
                                  const std::vector<std::string>& environment = {});
bool running_as_root();
// Makes `root` and everything below it belong to the unprivileged user, and the folders
// above it passable, so that the driver run as that user may write there.
void give_to_unprivileged_user(const std::filesystem::path& root);

// The lines a driver run wrote, as run_driver gives them.
DriverRun read_driver_output(ProcessOutcome outcome);

// The answer's sentence, or a text that no sentence equals when it succeeded.
std::string error_of(const nlohmann::json& answer);

}  // namespace kb::test
