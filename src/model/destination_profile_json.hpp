#pragma once
// JSON of destination profiles (destinations.json, pretty; results and arguments) and of the
// State a folder change rewrites.
#include <string>
#include <string_view>
#include <vector>

#include "model/destination_profile.hpp"
#include "model/install_records_json.hpp"
#include "model/json_codec.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<DestinationProfile> {
    static constexpr std::string_view name = "DestinationProfile";
    static constexpr auto fields = std::make_tuple(
        field("id", &DestinationProfile::id),
        field("name", &DestinationProfile::name),
        field("format", &DestinationProfile::format),
        field("path", &DestinationProfile::path),
        field("enabled", &DestinationProfile::enabled),
        field("preferred_install", &DestinationProfile::preferred_install, left_off));
};

template <>
struct JsonRecord<State> {
    static constexpr std::string_view name = "State";
    static constexpr auto fields = std::make_tuple(
        field("profiles", &State::profiles),
        field("history", &State::history));
};

}  // namespace codec

// The text of destinations.json, already known to be UTF-8.
std::expected<std::vector<DestinationProfile>, JsonError> parse_destination_profiles(std::string_view text);
// The raw bytes of destinations.json; strings are checked for UTF-8 while reading.
std::expected<std::vector<DestinationProfile>, JsonError> parse_destination_profiles_bytes(std::string_view bytes);
// The `profiles` argument of save_destination_profiles, diagnose_inventory and compare_collection.
Result<std::vector<DestinationProfile>> decode_destination_profiles_argument(const nlohmann::json& value);

std::string serialize_destination_profile_pretty(const DestinationProfile& profile);
// The content of destinations.json.
std::string serialize_destination_profiles_pretty(const std::vector<DestinationProfile>& profiles);
// The result of load_destination_profiles.
std::string serialize_destination_profiles_compact(const std::vector<DestinationProfile>& profiles);

std::string serialize_state_pretty(const State& state);

}  // namespace kb
