/*
 * Binds install plans and verifications to the shared codec: a plan arrives as an already parsed
 * argument, verifications arrive as JSON text, and both leave as compact text.
 */
#include "model/install_plan_json.hpp"

namespace kb {

using codec::Style;
using codec::write_infallible;

// An array of the five fields in declaration order is accepted as well as an object.
Result<InstallationPlan> decode_installation_plan_argument(const nlohmann::json& value) {
    return codec::decode_value<InstallationPlan>(value);
}

std::string serialize_installation_plan(const InstallationPlan& plan) { return write_infallible(plan, Style::Compact); }

std::string serialize_installation_verification(const InstallationVerification& verification) {
    return write_infallible(verification, Style::Compact);
}

std::expected<InstallationVerification, JsonError> deserialize_installation_verification(std::string_view text) {
    return codec::read_document<InstallationVerification>(text);
}

std::expected<std::vector<VerificationItem>, JsonError> deserialize_verification_items(std::string_view text) {
    return codec::read_document<std::vector<VerificationItem>>(text);
}

}  // namespace kb
