// kestrelbloom-driver: the real command dispatcher and app handle without a window.
//
// Reads one request per line on standard input, {"id":1,"cmd":"scan_folder","args":{...}},
// and writes one line per answer, {"id":1,"ok":<result>} or {"id":1,"err":"<sentence>"}, and
// one line per deep-link notification, {"event":"deep-link","urls":[...]}. Synchronous commands
// run one at a time on the main thread's event loop, as in the window. The command line is
// read as the program's own (a link, or --installer-filename with a setup file name), less the
// test flags below, which only the driver knows and which point downloads at loopback servers:
//   --test-download-root-ca FILE          PEM roots trusted instead of the built-in set
//   --test-connect-to HOST:PORT:ADDR:PORT requests for HOST:PORT go to ADDR:PORT (repeatable)
//   --test-download-timeout-ms N          connect and request time limits of a download
// and which stand in for the elevation prompt and shorten its waits:
//   --test-elevation-prompt ANSWER        accept, decline, hang or no-heartbeat: the prompt's
//                                         scripted answer; the helper started is the program
//                                         `kestrelbloom` beside the driver
//   --test-not-elevated                   the application side counts as not elevated
//   --test-prompt-deadline-ms N           the wait for the prompt's answer
//   --test-helper-start-deadline-ms N     the wait for a started helper's heartbeat
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/call_text.hpp"
#include "lib/deep_link_handoff.hpp"
#include "lib/dispatcher.hpp"
#include "model/json_reader.hpp"
#include "platform/current_executable.hpp"
#include "platform/process.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace {

using Json = nlohmann::json;

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Lines come from the event loop and from task threads; each is written whole.
class LineWriter {
public:
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// Counts calls not yet answered, so the driver ends only after every answer is out.
class PendingCalls {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait_until_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int count_ = 0;
};

struct TestOptions {
    kb::download::DownloadOptions download;
    kb::ElevationOptions elevation;
};

kb::Result<std::chrono::milliseconds> positive_milliseconds(const std::string& flag, const std::string& value) {
    long long milliseconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    if (error != std::errc() || end != value.data() + value.size() || milliseconds <= 0)
        return kb::fail(flag + " needs a positive number of milliseconds");
    return std::chrono::milliseconds(milliseconds);
}

kb::Result<kb::sys::TestPromptAnswer> prompt_answer(const std::string& value) {
    if (value == "accept") return kb::sys::TestPromptAnswer::Accept;
    if (value == "decline") return kb::sys::TestPromptAnswer::Decline;
    if (value == "hang") return kb::sys::TestPromptAnswer::Hang;
    if (value == "no-heartbeat") return kb::sys::TestPromptAnswer::NoHeartbeat;
    return kb::fail("--test-elevation-prompt needs accept, decline, hang or no-heartbeat");
}

// Takes the test flags out of `arguments` (the rest stays the program's own command line) and
// turns them into the download and elevation options of the app.
kb::Result<TestOptions> take_test_flags(std::vector<std::string>& arguments, const std::filesystem::path& driver) {
    TestOptions options;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (i > 0 && flag == "--test-not-elevated") {
            options.elevation.process_elevated = false;
            continue;
        }
        bool is_test_flag = flag == "--test-download-root-ca" || flag == "--test-connect-to" ||
                            flag == "--test-download-timeout-ms" || flag == "--test-elevation-prompt" ||
                            flag == "--test-prompt-deadline-ms" || flag == "--test-helper-start-deadline-ms";
        if (i == 0 || !is_test_flag) {
            rest.push_back(flag);
            continue;
        }
        if (i + 1 == arguments.size()) return kb::fail(flag + " needs a value");
        const std::string& value = arguments[++i];
        if (flag == "--test-download-root-ca") {
            auto file = kb::fs::path_from_utf8(value);
            if (!file) return kb::fail("cannot read " + value + ": " + kb::io_error_text(file.error()));
            auto pem = kb::fs::read_to_string(*file);
            if (!pem) return kb::fail("cannot read " + value + ": " + kb::io_error_text(pem.error()));
            options.download.root_certificates_pem = std::move(*pem);
        } else if (flag == "--test-connect-to") {
            options.download.connect_to.push_back(value);
        } else if (flag == "--test-elevation-prompt") {
            auto answer = prompt_answer(value);
            if (!answer) return kb::fail(answer.error());
            options.elevation.test_prompt = *answer;
            // The program beside the driver.
#ifdef _WIN32
            options.elevation.helper_program = kb::fs::entry_path(driver.parent_path(), "kestrelbloom.exe");
#else
            options.elevation.helper_program = kb::fs::entry_path(driver.parent_path(), "kestrelbloom");
#endif
        } else {
            auto milliseconds = positive_milliseconds(flag, value);
            if (!milliseconds) return kb::fail(milliseconds.error());
            if (flag == "--test-prompt-deadline-ms") {
                options.elevation.prompt_deadline = *milliseconds;
            } else if (flag == "--test-helper-start-deadline-ms") {
                options.elevation.start_deadline = *milliseconds;
            } else {
                options.download.connect_timeout = *milliseconds;
                options.download.request_timeout = *milliseconds;
            }
        }
    }
    arguments = std::move(rest);
    return options;
}

void read_requests(kb::framework::App& app, LineWriter& out, PendingCalls& pending) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Parsing, copying and writing a value all recurse: a request nested deeper than the
        // readers' limit is refused before any of them.
        if (kb::exceeds_json_nesting_limit(line)) {
            out.write(R"({"id":null,"err":")" + std::string(kb::kRequestTooDeep) + R"("})");
            continue;
        }
        Json request = Json::parse(line, nullptr, false);
        if (request.is_discarded()) {
            if (auto refused = kb::framework::undecodable_argument(line)) {
                Json id = refused->call.contains("id") ? refused->call["id"] : Json(nullptr);
                out.write(R"({"id":)" + dump(id) + R"(,"err":)" + dump(Json(refused->sentence)) + "}");
                continue;
            }
        }
        if (request.is_discarded() || !request.is_object()) {
            out.write(R"({"id":null,"err":"The request line is not a JSON object."})");
            continue;
        }
        Json id = request.contains("id") ? request["id"] : Json(nullptr);
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            out.write(R"({"id":)" + dump(id) + R"(,"err":"The request has no command name (cmd)."})");
            continue;
        }
        Json args = request.contains("args") ? request["args"] : Json::object();
        if (!args.is_object()) {
            out.write(R"({"id":)" + dump(id) + R"(,"err":"The request's arguments (args) are not a JSON object."})");
            continue;
        }
        pending.add();
        kb::framework::Invocation call;
        call.command = cmd->get<std::string>();
        call.args = std::move(args);
        call.responder = kb::framework::Responder([&out, &pending, id = dump(id)](kb::framework::Answer answer) {
            if (answer.ok) out.write(R"({"id":)" + id + R"(,"ok":)" + answer.text + "}");
            else out.write(R"({"id":)" + id + R"(,"err":)" + dump(Json(answer.text)) + "}");
            pending.done();
        });
        app.bridge().invoke(std::move(call));
    }
    pending.wait_until_idle();
    app.quit();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments = kb::sys::command_line_arguments(argc, argv);
    auto executable = kb::sys::current_executable();
    const std::filesystem::path driver =
        executable ? *executable : kb::fs::path_from_utf8(arguments.at(0)).value_or(std::filesystem::path());
    auto options = take_test_flags(arguments, driver);
    if (!options) {
        std::fprintf(stderr, "kestrelbloom-driver: %s\n", options.error().c_str());
        return 2;
    }
    kb::framework::App app(arguments, driver, std::move(options->download), std::move(options->elevation));
    kb::framework::AppHandle handle = app.handle();
    LineWriter out;
    PendingCalls pending;

    app.bridge().set_command_handler(
        [handle](kb::framework::Invocation& invocation) { return kb::dispatch_command(handle, invocation); });
    app.deep_link().on_open_url(
        [&out](const std::vector<std::string>& urls) { out.write(R"({"event":"deep-link","urls":)" + dump(Json(urls)) + "}"); });

    if (auto setup = kb::setup_deep_link_handoff(handle); !setup) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", setup.error().c_str());
        return 1;
    }

    std::jthread reader([&] { read_requests(app, out, pending); });
    app.run();
    return 0;
}
