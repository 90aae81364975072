#pragma once
// JSON of install executions and of the installation history (install-history.json, pretty).
#include <string>
#include <string_view>
#include <vector>

#include "model/install_records.hpp"
#include "model/json_codec.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<InstallExecution> {
    static constexpr std::string_view name = "InstallExecution";
    static constexpr auto fields = std::make_tuple(
        field("transaction_id", &InstallExecution::transaction_id),
        field("copied", &InstallExecution::copied),
        field("skipped", &InstallExecution::skipped),
        field("backed_up", &InstallExecution::backed_up),
        field("status", &InstallExecution::status));
};

template <>
struct JsonRecord<InstallationRecord> {
    static constexpr std::string_view name = "InstallationRecord";
    static constexpr auto fields = std::make_tuple(
        field("transaction_id", &InstallationRecord::transaction_id),
        field("plugin_id", &InstallationRecord::plugin_id),
        field("plugin_name", &InstallationRecord::plugin_name),
        field("created_at", &InstallationRecord::created_at),
        field("destination_root", &InstallationRecord::destination_root),
        field("copied", &InstallationRecord::copied),
        field("skipped", &InstallationRecord::skipped),
        field("backed_up", &InstallationRecord::backed_up),
        field("conflict_policy", &InstallationRecord::conflict_policy),
        field("status", &InstallationRecord::status));
};

}  // namespace codec

// The bytes of install-history.json: one array of records, newest first.
std::expected<std::vector<InstallationRecord>, JsonError> parse_install_history(std::string_view bytes);

std::string serialize_installation_record(const InstallationRecord& record);
std::string serialize_installation_record_pretty(const InstallationRecord& record);
// The compact result of load_install_history.
std::string serialize_install_history(const std::vector<InstallationRecord>& history);
// The content of install-history.json.
std::string serialize_install_history_pretty(const std::vector<InstallationRecord>& history);

// An execution from JSON text (the `execution` member of a helper result item).
std::expected<InstallExecution, JsonError> deserialize_install_execution(std::string_view text);
std::string serialize_install_execution(const InstallExecution& execution);

}  // namespace kb
