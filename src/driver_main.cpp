// kestrelbloom-driver: the real command dispatcher and app handle without a window.
//
// Reads one request per line on standard input, {"id":1,"cmd":"scan_folder","args":{...}},
// and writes one line per answer, {"id":1,"ok":<result>} or {"id":1,"err":"<sentence>"}, and
// one line per deep-link notification, {"event":"deep-link","urls":[...]}. Synchronous commands
// run one at a time on the main thread's event loop, as in the window. The command line is
// read as the program's own (a link, or --installer-filename with a setup file name).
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
#include "platform/current_executable.hpp"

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

void read_requests(kb::framework::App& app, LineWriter& out, PendingCalls& pending) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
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
    auto executable = kb::sys::current_executable();
    kb::framework::App app(arguments, executable ? *executable : std::filesystem::path(arguments.at(0)));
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
