/*
 * Holds the parts of the hand-over that both systems' sources can share: the test of who made the
 * pipe, and the JSON text that forward sends and serve reads back.
 */
#include <nlohmann/json.hpp>

#include "framework/plugin_args.hpp"
#include "framework/single_instance.hpp"

namespace kb::framework {

std::optional<std::string> hand_over_refusal(const ProcessIdentity& server, const ProcessIdentity& self) {
    // Two empty optionals compare equal, so presence is tested first; otherwise two unreadable
    // identities would pass as the same user.
    if (!server.user || !self.user || *server.user != *self.user)
        return "The instance pipe was not made by a process of this user.";
    if (!server.session || !self.session || *server.session != *self.session)
        return "The instance pipe was made by a process of this user in another session.";
    return std::nullopt;
}

std::string encode_second_start(const SecondStart& start) {
    nlohmann::json message = {{"args", start.arguments}, {"cwd", start.working_directory}};
    // By default dump throws on a string that is not valid UTF-8; here bad bytes become U+FFFD, so
    // such an argument arrives altered.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SecondStart> decode_second_start(std::string_view text) {
    // Without exceptions, malformed text gives a discarded value; a throw would escape serve's
    // thread and end the running instance.
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return fail("The second start sent no command line.");
    // Any process of the user can send this; a real command line never holds a NUL.
    PluginArgs fields("single-instance", message);
    auto args = fields.value("args");
    auto cwd = fields.value("cwd");
    if (!args || !cwd) return fail(!args ? args.error() : cwd.error());
    if (!*args || !(*args)->is_array() || !*cwd || !(*cwd)->is_string()) return fail("The second start sent no command line.");
    SecondStart start;
    // An empty array passes and leaves arguments empty.
    for (const auto& arg : **args) {
        if (!arg.is_string()) return fail("The second start sent no command line.");
        start.arguments.push_back(arg.get<std::string>());
    }
    start.working_directory = (*cwd)->get<std::string>();
    return start;
}

}  // namespace kb::framework
