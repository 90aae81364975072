#include "elevated_helper/helper_handover.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "model/json_codec.hpp"
#include "model/json_reader.hpp"
#include "platform/system.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<HelperHandover> {
    static constexpr std::string_view name = "HelperHandover";
    static constexpr auto fields = std::make_tuple(field("secret", &HelperHandover::secret),
                                                   field("environment", &HelperHandover::environment));
};

}  // namespace codec

std::string encode_helper_handover(const HelperHandover& handover) {
    return codec::write_infallible(handover, codec::Style::Compact);
}

Result<HelperHandover> decode_helper_handover(std::string_view bytes) {
    auto handover = codec::read_document<HelperHandover>(bytes);
    if (!handover) return fail(json_error_to_text(handover.error()));
    return std::move(*handover);
}

HelperHandover make_helper_handover(std::string secret, const std::string& roaming_app_data) {
    HelperHandover handover{std::move(secret), {}};
    handover.environment["APPDATA"] = roaming_app_data;
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"})
        if (auto value = sys::get_env(name)) handover.environment[name] = *value;
    return handover;
}

Result<HelperHandover> read_helper_handover_from_stdin() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("The elevated helper could not read its start values.");
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kHandoverLimit) return fail("The elevated helper's start values are too long.");
    }
    return decode_helper_handover(bytes);
}

void apply_helper_environment(const HelperHandover& handover) {
    for (const char* name : kHandedOverVariables) {
        auto value = handover.environment.find(name);
        if (value != handover.environment.end()) ::setenv(name, value->second.c_str(), 1);
        else ::unsetenv(name);
    }
}

}  // namespace kb
