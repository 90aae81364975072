/*
 * Carries calls to the event-loop thread and finds who answers them. A posted call goes first to
 * the plug-in command of its name, then to the general handler, and is rejected when neither takes
 * it. The answer travels through a Responder, whose copies share one state and so one answer.
 */
#include "framework/bridge.hpp"

#include <string>

namespace kb::framework {

Responder::Responder(std::function<void(Answer)> sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Responder::resolve(std::string json_text) const {
    // The atomic exchange lets just one of several racing threads reach the sink. A
    // default-constructed responder has no state and ignores answers.
    if (!state_ || state_->answered.exchange(true)) return;
    state_->sink(Answer{true, std::move(json_text)});
}

void Responder::reject(std::string sentence) const {
    if (!state_ || state_->answered.exchange(true)) return;
    state_->sink(Answer{false, std::move(sentence)});
}

void Responder::answer(Result<std::string> outcome) const {
    if (outcome) resolve(std::move(*outcome));
    else reject(std::move(outcome.error()));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

void Bridge::add_plugin_command(std::string name, PluginCommand command) {
    plugin_commands_.insert_or_assign(std::move(name), std::move(command));
}

void Bridge::invoke(Invocation invocation) {
    // The task keeps a pointer to this bridge, which must outlive it.
    loop_.post([this, invocation = std::move(invocation)]() mutable { route(invocation); });
}

void Bridge::route(Invocation& invocation) {
    if (auto plugin = plugin_commands_.find(invocation.command); plugin != plugin_commands_.end()) {
        invocation.responder.answer(plugin->second(invocation.args));
        return;
    }
    if (handler_ && handler_(invocation)) return;
    invocation.responder.reject("Command " + invocation.command + " not found");
}

}  // namespace kb::framework
