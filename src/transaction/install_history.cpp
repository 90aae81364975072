/*
 * Keeps the list of install transactions as one JSON document that is read whole, changed in
 * memory and written back whole. Appending calls the reader, edits the vector and passes it to the
 * saver, so an unreadable or unparsable history stops the append before anything is written.
 * Failures come back as text in the result. No lock is taken here, so callers must keep two
 * appends from overlapping, or the later save drops the record of the earlier one.
 */
#include "transaction/install_history.hpp"

#include <algorithm>

#include "model/install_records_json.hpp"
#include "model/json_reader.hpp"
#include "platform/atomic_file.hpp"
#include "platform/system.hpp"

namespace kb {

Result<std::vector<InstallationRecord>> read_install_history_file(const fs::Path& path) {
    auto bytes = fs::read_record_file(path);
    if (!bytes) return fail(io_error_text(bytes.error()));
    // The result has two layers: the outer one says whether reading failed, the inner one whether
    // there was a file at all.
    if (!*bytes) return std::vector<InstallationRecord>{};
    auto records = parse_install_history(**bytes);
    if (!records) return fail(json_error_to_text(records.error()));
    return std::move(*records);
}

Status append_installation_record(const fs::Path& app_data, const InstallationPlan& plan,
                                  const InstallExecution& execution, std::string_view conflict_policy,
                                  const std::optional<std::string>& plugin_id,
                                  const std::optional<std::string>& plugin_name) {
    fs::Path path = app_data / kInstallHistoryFileName;
    auto records = read_install_history_file(path);
    if (!records) return fail(records.error());
    // Repeating an append for one transaction leaves one record: A, B, C with a new B becomes B,
    // A, C.
    std::erase_if(*records, [&](const InstallationRecord& r) { return r.transaction_id == execution.transaction_id; });

    auto now = sys::unix_time_seconds();
    if (!now) return fail(now.error());
    InstallationRecord record;
    record.transaction_id = execution.transaction_id;
    record.plugin_id = plugin_id;
    record.plugin_name = plugin_name;
    record.created_at = *now;
    record.destination_root = plan.destination_root;
    record.copied = execution.copied;
    record.skipped = execution.skipped;
    record.backed_up = execution.backed_up;
    record.conflict_policy = std::string(conflict_policy);
    record.status = execution.status;
    records->insert(records->begin(), std::move(record));
    return save_install_history(path, *records);
}

Status save_install_history(const fs::Path& path, const std::vector<InstallationRecord>& records) {
    // A bare file name has no parent, so there is no folder to make.
    if (path.has_parent_path()) {
        if (auto made = fs::create_private_dirs(path.parent_path()); !made) return fail(io_error_text(made.error()));
    }
    std::string text = serialize_install_history_pretty(records);
    // One replacing rename of a flushed temporary file: a crash leaves the old or the new
    // history, never none.
    if (auto written = fs::write_record_file(path, text); !written) return fail(io_error_text(written.error()));
    return {};
}

}  // namespace kb
