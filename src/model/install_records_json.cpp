/*
 * Binds install executions and history records to the shared codec, reading whole JSON documents
 * and writing compact text, or indented text where the name says so.
 */
#include "model/install_records_json.hpp"

namespace kb {

using codec::Style;
using codec::write_infallible;

// Zero bytes are an error, not an empty history, which has to be written as `[]`; one bad record
// fails the whole parse.
std::expected<std::vector<InstallationRecord>, JsonError> parse_install_history(std::string_view bytes) {
    return codec::read_document<std::vector<InstallationRecord>>(bytes);
}

std::string serialize_installation_record(const InstallationRecord& record) {
    return write_infallible(record, Style::Compact);
}

std::string serialize_installation_record_pretty(const InstallationRecord& record) {
    return write_infallible(record, Style::Pretty);
}

std::string serialize_install_history(const std::vector<InstallationRecord>& history) {
    return write_infallible(history, Style::Compact);
}

std::string serialize_install_history_pretty(const std::vector<InstallationRecord>& history) {
    return write_infallible(history, Style::Pretty);
}

std::expected<InstallExecution, JsonError> deserialize_install_execution(std::string_view text) {
    return codec::read_document<InstallExecution>(text);
}

std::string serialize_install_execution(const InstallExecution& execution) {
    return write_infallible(execution, Style::Compact);
}

}  // namespace kb
