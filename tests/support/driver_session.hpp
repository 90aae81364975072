#pragma once
// kestrelbloom-driver as a real second process, spoken to one request at a time: each call
// waits for its own answer before the next is sent, so a later call sees what an earlier one
// left behind, on disk and in the driver's memory (the recent-download cache).
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

    pid_t pid_ = -1;
    int to_driver_ = -1;
    int from_driver_ = -1;
    std::string pending_;
    int next_id_ = 0;
    int exit_code_ = -1;
};

// The answer's sentence, or a text that no sentence equals when it succeeded.
std::string error_of(const nlohmann::json& answer);

}  // namespace kb::test
