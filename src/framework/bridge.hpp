#pragma once
// The command bridge between the web document and the host: a call names a command and
// carries a JSON object of arguments; it is answered exactly once, with a JSON value or an
// error sentence, from whichever thread finishes it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/event_loop.hpp"
#include "platform/result.hpp"

namespace kb::framework {

struct Answer {
    bool ok = false;
    std::string text;  // compact JSON when ok, else the error sentence
};

// Answers one call. Copies share the call: the first answer counts, later ones are ignored.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(Answer)> sink);

    void resolve(std::string json_text) const;
    void reject(std::string sentence) const;
    void answer(Result<std::string> outcome) const;
    bool answered() const;

private:
    struct State {
        std::function<void(Answer)> sink;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    // The call carried a raw byte body instead of a JSON object (the web page never does this).
    bool bytes_payload = false;
    Responder responder;
};

class Bridge {
public:
    // Answers true when it took the call (and will answer it), false for a name it does not know.
    using CommandHandler = std::function<bool(Invocation&)>;
    // The framework's and its plug-ins' own commands; they run on the event-loop thread.
    using PluginCommand = std::function<Result<std::string>(const nlohmann::json& args)>;

    explicit Bridge(EventLoop& loop) : loop_(loop) {}

    // Set up before the first call.
    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
    void add_plugin_command(std::string name, PluginCommand command);

    // From any thread. The call is routed on the event-loop thread in arrival order.
    void invoke(Invocation invocation);

private:
    void route(Invocation& invocation);

    EventLoop& loop_;
    CommandHandler handler_;
    std::map<std::string, PluginCommand, std::less<>> plugin_commands_;
};

}  // namespace kb::framework
