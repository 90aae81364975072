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
#include "lib/deep_link_handoff.hpp"
#include "lib/dispatcher.hpp"
#include "model/json_reader.hpp"
#include "platform/current_executable.hpp"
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

// Takes the test flags out of `arguments` (the rest stays the program's own command line) and
// turns them into the download options of the app.
kb::Result<kb::download::DownloadOptions> take_test_download_flags(std::vector<std::string>& arguments) {
    kb::download::DownloadOptions options;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        bool is_test_flag = flag == "--test-download-root-ca" || flag == "--test-connect-to" ||
                            flag == "--test-download-timeout-ms";
        if (i == 0 || !is_test_flag) {
            rest.push_back(flag);
            continue;
        }
        if (i + 1 == arguments.size()) return kb::fail(flag + " needs a value");
        const std::string& value = arguments[++i];
        if (flag == "--test-download-root-ca") {
            auto pem = kb::fs::read_to_string(value);
            if (!pem) return kb::fail("cannot read " + value + ": " + kb::io_error_text(pem.error()));
            options.root_certificates_pem = std::move(*pem);
        } else if (flag == "--test-connect-to") {
            options.connect_to.push_back(value);
        } else {
            long long milliseconds = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
            if (error != std::errc() || end != value.data() + value.size() || milliseconds <= 0)
                return kb::fail(flag + " needs a positive number of milliseconds");
            options.connect_timeout = std::chrono::milliseconds(milliseconds);
            options.request_timeout = std::chrono::milliseconds(milliseconds);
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
    std::vector<std::string> arguments(argv, argv + argc);
    auto download_options = take_test_download_flags(arguments);
    if (!download_options) {
        std::fprintf(stderr, "kestrelbloom-driver: %s\n", download_options.error().c_str());
        return 2;
    }
    auto executable = kb::sys::current_executable();
    kb::framework::App app(arguments, executable ? *executable : std::filesystem::path(arguments.at(0)),
                           std::move(*download_options));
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
