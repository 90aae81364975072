/*
 * Reads and writes destination profiles through the shared codec. Stored text goes through
 * read_document, which reports a JsonError; an argument that is already parsed goes through
 * decode_value and reports a Result.
 */
#include "model/destination_profile_json.hpp"

namespace kb {

using codec::Style;
using codec::write_infallible;

std::expected<std::vector<DestinationProfile>, JsonError> parse_destination_profiles(std::string_view text) {
    return codec::read_document<std::vector<DestinationProfile>>(text);
}

// Makes the same codec call as the text reader; the two names only record what the caller knows
// about the input.
std::expected<std::vector<DestinationProfile>, JsonError> parse_destination_profiles_bytes(std::string_view bytes) {
    return codec::read_document<std::vector<DestinationProfile>>(bytes);
}

Result<std::vector<DestinationProfile>> decode_destination_profiles_argument(const nlohmann::json& value) {
    return codec::decode_value<std::vector<DestinationProfile>>(value);
}

std::string serialize_destination_profile_pretty(const DestinationProfile& profile) {
    return write_infallible(profile, Style::Pretty);
}

std::string serialize_destination_profiles_pretty(const std::vector<DestinationProfile>& profiles) {
    return write_infallible(profiles, Style::Pretty);
}

// Same data as the pretty writer, differing only in layout.
std::string serialize_destination_profiles_compact(const std::vector<DestinationProfile>& profiles) {
    return write_infallible(profiles, Style::Compact);
}

// Writes profiles and history as one document, so both come from the same State.
std::string serialize_state_pretty(const State& state) { return write_infallible(state, Style::Pretty); }

}  // namespace kb
