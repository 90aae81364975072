/*
 * Keeps a JSON list that ties install transactions to a plug-in id and a source digest. Recording
 * reads the whole list, changes it in memory and moves a freshly written temporary file over the
 * old one. Recordings must not overlap, since each writes back the full list it has read.
 */
#include "release_install/source_receipts.hpp"

#include "model/json_reader.hpp"
#include "model/package_records_json.hpp"
#include "platform/atomic_file.hpp"

namespace kb {

Result<std::vector<SourceReceipt>> read_source_receipts(const fs::Path& app_data) {
    auto bytes = fs::read_record_file(app_data / kSourceReceiptsFileName);
    if (!bytes) return fail(io_error_text(bytes.error()));
    // The outer result carries a read failure, the inner optional a missing file.
    if (!*bytes) return std::vector<SourceReceipt>{};
    auto receipts = deserialize_source_receipts(**bytes);
    if (!receipts) return fail(json_error_to_text(receipts.error()));
    return std::move(*receipts);
}

Status record_source_receipt(const fs::Path& app_data, const std::string& transaction_id,
                             const std::optional<std::string>& plugin_id,
                             const std::optional<std::string>& source_digest) {
    if (!plugin_id || !source_digest) return {};
    // A list that cannot be read or parsed stops the recording before anything is written, so the
    // earlier receipts are not replaced by the new one alone.
    auto receipts = read_source_receipts(app_data);
    if (!receipts) return fail(receipts.error());
    std::erase_if(*receipts, [&](const SourceReceipt& r) { return r.transaction_id == transaction_id; });
    receipts->push_back(SourceReceipt{transaction_id, *plugin_id, *source_digest});

    if (auto made = fs::create_private_dirs(app_data); !made) return fail(io_error_text(made.error()));
    // Created in the target folder, so the final move stays within one folder.
    auto temp = fs::TempFile::create_in(app_data);
    if (!temp) return fail(io_error_text(temp.error()));
    if (auto written = temp->write_all(serialize_source_receipts(*receipts)); !written)
        return fail(io_error_text(written.error()));
    if (auto flushed = temp->flush(); !flushed) return fail(io_error_text(flushed.error()));
    // A failed move deletes the temporary file with `temp`; the earlier receipts stay in place.
    if (auto persisted = temp->persist(app_data / kSourceReceiptsFileName); !persisted)
        return fail("failed to persist temporary file: " + io_error_text(persisted.error()));
    return {};
}

}  // namespace kb
