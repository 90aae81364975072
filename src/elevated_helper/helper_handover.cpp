#include "elevated_helper/helper_handover.hpp"

#include "model/json_codec.hpp"
#include "model/json_reader.hpp"
#include "platform/elevated_start.hpp"
#include "platform/process.hpp"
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
    return handover;
}

Result<HelperHandover> read_helper_handover() {
    auto bytes = sys::read_elevated_input(kHandoverLimit);
    if (!bytes) {
        if (bytes.error() == sys::InputFailure::TooLong) return fail("The elevated helper's start values are too long.");
        return fail("The elevated helper could not read its start values.");
    }
    return decode_helper_handover(*bytes);
}

void apply_helper_environment(const HelperHandover& handover) {
    for (const char* name : kHandedOverVariables) {
        auto value = handover.environment.find(name);
        if (value != handover.environment.end()) sys::set_env(name, value->second);
        else sys::unset_env(name);
    }
}

}  // namespace kb
