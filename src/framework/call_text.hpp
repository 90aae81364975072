#pragma once
// The JSON text of one bridge call ({"cmd":…,"args":{…}}), as the window and the driver receive
// it. JSON.stringify writes an unpaired surrogate of a page string as an escape ("\ud800"),
// which no strict parser accepts: such a call is answered as an argument the dispatcher cannot
// decode, naming the argument and the command, and never taken for a call without a command.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kb::framework {

// The dispatcher's refusal of an argument: "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_argument_sentence(std::string_view command, std::string_view key, std::string_view detail);

// The text with every \u escape of an unpaired surrogate replaced by \ufffd; nothing when it holds none.
// Escapes are found inside JSON strings only, so "\\ud800" (an escaped backslash) stays as it is.
std::optional<std::string> replace_unpaired_surrogate_escapes(std::string_view json_text);

// A call text that fails to parse only because an argument's text holds an unpaired surrogate:
// the call as parsed with those escapes replaced (its id and command) and the sentence it is
// refused with. Nothing for any other text, or when the surrogate is not inside an argument's value.
struct UndecodableArgument {
    nlohmann::json call;
    std::string sentence;
};
std::optional<UndecodableArgument> undecodable_argument(std::string_view call_text);

}  // namespace kb::framework
