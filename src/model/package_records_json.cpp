/*
 * Converts package records to and from JSON through the shared codec, and stores or loads a backup
 * owner in an open file. Writers that return text cannot fail; readers and file functions report a
 * JsonError, into which file errors are folded as text.
 */
#include "model/package_records_json.hpp"

#include <array>
#include <cstddef>

namespace kb {

using codec::Style;
using codec::write_infallible;

namespace {

// A 5000-byte file is parsed as its first 4096 bytes, so an object that closes later is seen as
// unfinished.
constexpr std::size_t backup_owner_read_limit = 4096;

}  // namespace

std::string serialize_staged_package(const StagedPackage& package) { return write_infallible(package, Style::Compact); }

std::string serialize_source_receipt(const SourceReceipt& receipt) { return write_infallible(receipt, Style::Compact); }

std::string serialize_source_receipts(const std::vector<SourceReceipt>& receipts) {
    return write_infallible(receipts, Style::Compact);
}

std::expected<SourceReceipt, JsonError> deserialize_source_receipt(std::string_view text) {
    return codec::read_document<SourceReceipt>(text);
}

std::expected<std::vector<SourceReceipt>, JsonError> deserialize_source_receipts(std::string_view text) {
    return codec::read_document<std::vector<SourceReceipt>>(text);
}

// Leaves the file open for the caller, unlike read_backup_owner, which takes the file over.
std::expected<void, JsonError> write_backup_owner(fs::File& file, const BackupOwner& owner) {
    const std::string text = write_infallible(owner, Style::Compact);
    auto written = file.write_all(text);
    if (!written) return std::unexpected(JsonError{io_error_text(written.error())});
    return {};
}

std::expected<BackupOwner, JsonError> read_backup_owner(fs::File file) {
    std::array<std::byte, backup_owner_read_limit> buffer;
    auto count = file.read_full(buffer);
    // Closing before the count is checked covers the failure path as well.
    file.close();
    if (!count) return std::unexpected(JsonError{io_error_text(count.error())});
    // The buffer is not initialized, so the view must stop at the number of bytes read.
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), *count);
    return codec::read_document<BackupOwner>(text);
}

std::string serialize_package_backup_summaries(const std::vector<PackageBackupSummary>& summaries) {
    return write_infallible(summaries, Style::Compact);
}

}  // namespace kb
