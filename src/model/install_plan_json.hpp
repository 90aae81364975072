#pragma once
// JSON of install plans (the `plan` argument and the plan result) and of verifications.
#include <string>
#include <string_view>
#include <vector>

#include "model/install_plan.hpp"
#include "model/json_codec.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<CopyPlanItem> {
    static constexpr std::string_view name = "CopyPlanItem";
    static constexpr auto fields = std::make_tuple(
        field("relative_path", &CopyPlanItem::relative_path),
        field("source_path", &CopyPlanItem::source_path),
        field("destination_path", &CopyPlanItem::destination_path),
        field("conflict", &CopyPlanItem::conflict));
};

template <>
struct JsonRecord<InstallationPlan> {
    static constexpr std::string_view name = "InstallationPlan";
    static constexpr auto fields = std::make_tuple(
        field("source_root", &InstallationPlan::source_root),
        field("destination_root", &InstallationPlan::destination_root),
        field("files", &InstallationPlan::files),
        field("conflict_count", &InstallationPlan::conflict_count),
        field("status", &InstallationPlan::status));
};

// `sha256` may be absent (null) but must stand in the array form; only `matches_source` may be
// left off its end. A verification's `mismatched_count` defaults to 0.
template <>
struct JsonRecord<VerificationItem> {
    static constexpr std::string_view name = "VerificationItem";
    static constexpr auto fields = std::make_tuple(
        field("relative_path", &VerificationItem::relative_path),
        field("exists", &VerificationItem::exists),
        field("size", &VerificationItem::size),
        field("sha256", &VerificationItem::sha256),
        field("matches_source", &VerificationItem::matches_source, left_off));
};

template <>
struct JsonRecord<InstallationVerification> {
    static constexpr std::string_view name = "InstallationVerification";
    static constexpr auto fields = std::make_tuple(
        field("items", &InstallationVerification::items),
        field("missing_count", &InstallationVerification::missing_count),
        field("mismatched_count", &InstallationVerification::mismatched_count, left_off),
        field("status", &InstallationVerification::status));
};

}  // namespace codec

// The value held under the key `plan` of execute_install_transaction and verify_install_transaction.
Result<InstallationPlan> decode_installation_plan_argument(const nlohmann::json& value);
std::string serialize_installation_plan(const InstallationPlan& plan);

std::string serialize_installation_verification(const InstallationVerification& verification);
std::expected<InstallationVerification, JsonError> deserialize_installation_verification(std::string_view text);
std::expected<std::vector<VerificationItem>, JsonError> deserialize_verification_items(std::string_view text);

}  // namespace kb
