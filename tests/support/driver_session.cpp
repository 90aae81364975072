/*
 * Talks to the driver program in two ways. DriverSession keeps one process open and trades one
 * JSON line for another, holding partial output between reads. The run functions hand over the
 * whole input at once, and read_driver_output sorts the finished output into answers and events.
 */
#include "support/driver_session.hpp"

#include <sstream>
#include <stdexcept>

namespace kb::test {

DriverSession::DriverSession(const std::vector<std::string>& arguments)
    : driver_(built_program("kestrelbloom-driver"), arguments) {}

DriverSession::~DriverSession() { finish(); }

// The first call waits and keeps the exit code; later ones, the destructor's included, return the
// kept value without touching the process again.
int DriverSession::finish() {
    if (!finished_) {
        exit_code_ = driver_.finish();
        finished_ = true;
    }
    return exit_code_;
}

std::string DriverSession::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // A read can bring half a line or several. With "a\nb" pending this returns "a" and leaves
        // "b" for the next call.
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // The time left is worked out anew each round, so output that trickles in cannot extend
        // the wait. Less than a millisecond rounds down to zero and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the driver gave no answer in time");
        auto some = driver_.read(left);
        if (!some) throw std::runtime_error("the driver ended before it answered");
        pending_ += *some;
    }
}

nlohmann::json DriverSession::call(const std::string& cmd, const nlohmann::json& args, std::chrono::milliseconds patience) {
    if (finished_) throw std::runtime_error("the driver session is finished");
    int id = next_id_++;
    std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (!driver_.write(line)) throw std::runtime_error("could not write to the driver");
    // One deadline covers every line passed over, so a stream of events cannot keep the call alive
    // beyond `patience`.
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        nlohmann::json answer = nlohmann::json::parse(read_line(deadline));
        // Event lines and answers to nothing asked here are passed over.
        if (answer.contains("id") && answer["id"] == id) return answer;
    }
}

DriverRun run_driver(const std::vector<nlohmann::json>& requests, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment) {
    std::string input;
    for (const auto& request : requests) input += request.dump() + "\n";
    return read_driver_output(run_process(built_program("kestrelbloom-driver"), arguments, input, environment));
}

DriverRun run_driver_lines(const std::vector<std::string>& lines, const std::vector<std::string>& arguments) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    return read_driver_output(run_process(built_program("kestrelbloom-driver"), arguments, input, {}));
}

DriverRun read_driver_output(ProcessOutcome outcome) {
    DriverRun run;
    run.exit_code = outcome.exit_code;
    run.err = std::move(outcome.err);
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("event")) {
            run.events.push_back(std::move(j));
        } else if (j.contains("id") && j["id"].is_number_integer()) {
            int id = j["id"].get<int>();
            // The id was copied out above because j is moved from here. A repeated id replaces the
            // earlier answer in the map but stands twice in `order`.
            run.answers[id] = std::move(j);
            run.order.push_back(id);
        } else {
            throw std::runtime_error("the driver wrote a line that is neither an answer nor an event: " + line);
        }
    }
    return run;
}

std::string error_of(const nlohmann::json& answer) {
    if (answer.is_object() && answer.contains("err") && answer["err"].is_string()) return answer["err"].get<std::string>();
    return "<answered ok> " + answer.dump();
}

}  // namespace kb::test
