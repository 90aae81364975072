#pragma once
// JSON of the elevated helper's install operations, result items and tagged removal, as command
// arguments (parsed values) and inside the helper's request and result files (JSON text).
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/helper_documents.hpp"
#include "model/install_plan_json.hpp"
#include "model/install_records_json.hpp"
#include "model/json_codec.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<HelperInstallTarget> {
    static constexpr std::string_view name = "HelperInstallTarget";
    static constexpr auto fields = std::make_tuple(
        field("format", &HelperInstallTarget::format),
        field("sourceRoot", &HelperInstallTarget::sourceRoot),
        field("destinationRoot", &HelperInstallTarget::destinationRoot),
        field("relativeFiles", &HelperInstallTarget::relativeFiles));
};

template <>
struct JsonRecord<HelperInstallOperation> {
    static constexpr std::string_view name = "HelperInstallOperation";
    static constexpr auto fields = std::make_tuple(
        field("operationId", &HelperInstallOperation::operationId),
        field("pluginId", &HelperInstallOperation::pluginId),
        field("pluginName", &HelperInstallOperation::pluginName),
        field("conflictPolicy", &HelperInstallOperation::conflictPolicy),
        field("targets", &HelperInstallOperation::targets));
};

template <>
struct JsonRecord<HelperInstallResultItem> {
    static constexpr std::string_view name = "HelperInstallResultItem";
    static constexpr auto fields = std::make_tuple(
        field("operationId", &HelperInstallResultItem::operationId),
        field("pluginId", &HelperInstallResultItem::pluginId),
        field("format", &HelperInstallResultItem::format),
        field("execution", &HelperInstallResultItem::execution),
        field("verification", &HelperInstallResultItem::verification));
};

// The removal is an object tagged by "kind" (written first, found anywhere on reading) or an
// array whose first element is the kind and whose other elements are the kind's members.
struct HelperRemovalCodec {
    using value_type = HelperRemoval;
    static constexpr std::string_view expecting = "internally tagged enum HelperRemoval";
    static constexpr std::array<std::string_view, 3> kinds{"undo", "uninstall", "folderChange"};

    static bool read_text(TextReader& r, HelperRemoval& out);
    static bool read_value(const nlohmann::json& v, HelperRemoval& out, std::string& error);
    static bool write(JsonWriter& w, const HelperRemoval& value);
};

template <>
struct CodecFor<HelperRemoval> {
    using type = HelperRemovalCodec;
};

}  // namespace codec

// The `operations` argument of launch_elevated_install_helper.
Result<std::vector<HelperInstallOperation>> decode_helper_install_operations_argument(const nlohmann::json& value);

// Array readers of JSON text: the operations of a request, the targets of an operation and the
// items of a result.
std::expected<std::vector<HelperInstallOperation>, JsonError> deserialize_helper_install_operations(std::string_view text);
std::expected<std::vector<HelperInstallTarget>, JsonError> deserialize_helper_install_targets(std::string_view text);
std::expected<std::vector<HelperInstallResultItem>, JsonError> deserialize_helper_result_items(std::string_view text);

// The `removal` argument of launch_elevated_removal.
Result<HelperRemoval> decode_helper_removal_argument(const nlohmann::json& value);
// A removal from JSON text.
std::expected<HelperRemoval, JsonError> deserialize_helper_removal(std::string_view text);
// Compact, with "kind" first and the kind's members in their order.
std::string serialize_helper_removal(const HelperRemoval& removal);

}  // namespace kb
