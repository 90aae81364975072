#include <nlohmann/json.hpp>

#include "framework/single_instance.hpp"

namespace kb::framework {

std::string encode_second_start(const SecondStart& start) {
    nlohmann::json message = {{"args", start.arguments}, {"cwd", start.working_directory}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SecondStart> decode_second_start(std::string_view text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return fail("The second start sent no command line.");
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string())
        return fail("The second start sent no command line.");
    SecondStart start;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return fail("The second start sent no command line.");
        start.arguments.push_back(arg.get<std::string>());
    }
    start.working_directory = cwd->get<std::string>();
    return start;
}

}  // namespace kb::framework
