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

template <>
struct JsonRecord<ElevatedHelperRequest> {
    static constexpr std::string_view name = "ElevatedHelperRequest";
    static constexpr auto fields = std::make_tuple(
        field("schemaVersion", &ElevatedHelperRequest::schemaVersion),
        field("sessionId", &ElevatedHelperRequest::sessionId),
        field("requestId", &ElevatedHelperRequest::requestId),
        field("createdAt", &ElevatedHelperRequest::createdAt),
        field("authTag", &ElevatedHelperRequest::authTag),
        field("operations", &ElevatedHelperRequest::operations),
        field("removal", &ElevatedHelperRequest::removal, omit_null));
};

template <>
struct JsonRecord<ElevatedHelperResult> {
    static constexpr std::string_view name = "ElevatedHelperResult";
    static constexpr auto fields = std::make_tuple(
        field("schemaVersion", &ElevatedHelperResult::schemaVersion),
        field("requestId", &ElevatedHelperResult::requestId),
        field("status", &ElevatedHelperResult::status),
        field("items", &ElevatedHelperResult::items),
        field("error", &ElevatedHelperResult::error));
};

template <>
struct JsonRecord<ElevatedRequestTicket> {
    static constexpr std::string_view name = "ElevatedRequestTicket";
    static constexpr auto fields = std::make_tuple(
        field("sessionId", &ElevatedRequestTicket::sessionId),
        field("requestId", &ElevatedRequestTicket::requestId));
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

// The helper protocol's documents: compact, members in their order, no white space and no
// line break at the end. Writing fails only for a text that cannot be encoded.
Result<std::string> serialize_elevated_helper_request(const ElevatedHelperRequest& request);
Result<std::string> serialize_elevated_helper_result(const ElevatedHelperResult& result);
std::string serialize_elevated_request_ticket(const ElevatedRequestTicket& ticket);

// Strict readers of the documents' bytes: unknown members ignored, a missing or repeated member
// or anything after the value fails.
std::expected<ElevatedHelperRequest, JsonError> parse_elevated_helper_request(std::string_view bytes);
std::expected<ElevatedHelperResult, JsonError> parse_elevated_helper_result(std::string_view bytes);

}  // namespace kb
