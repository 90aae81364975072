#pragma once
// JSON of staged packages, source receipts (installed-package-sources.json, compact), backup
// owners (each backup folder's catalog.json, compact) and backup summaries.
#include <string>
#include <string_view>
#include <vector>

#include "model/json_codec.hpp"
#include "model/package_records.hpp"
#include "platform/fs.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<StagedPackage> {
    static constexpr std::string_view name = "StagedPackage";
    static constexpr auto fields = std::make_tuple(
        field("source_url", &StagedPackage::source_url),
        field("staged_path", &StagedPackage::staged_path),
        field("file_name", &StagedPackage::file_name),
        field("size", &StagedPackage::size),
        field("sha256", &StagedPackage::sha256));
};

template <>
struct JsonRecord<SourceReceipt> {
    static constexpr std::string_view name = "SourceReceipt";
    static constexpr auto fields = std::make_tuple(
        field("transaction_id", &SourceReceipt::transaction_id),
        field("plugin_id", &SourceReceipt::plugin_id),
        field("source_digest", &SourceReceipt::source_digest));
};

template <>
struct JsonRecord<BackupOwner> {
    static constexpr std::string_view name = "BackupOwner";
    static constexpr auto fields = std::make_tuple(
        field("plugin_id", &BackupOwner::plugin_id),
        field("name", &BackupOwner::name));
};

template <>
struct JsonRecord<PackageBackupSummary> {
    static constexpr std::string_view name = "PackageBackupSummary";
    static constexpr auto fields = std::make_tuple(
        field("plugin_id", &PackageBackupSummary::plugin_id),
        field("name", &PackageBackupSummary::name),
        field("pins", &PackageBackupSummary::pins));
};

}  // namespace codec

std::string serialize_staged_package(const StagedPackage& package);

std::string serialize_source_receipt(const SourceReceipt& receipt);
// The whole content of installed-package-sources.json.
std::string serialize_source_receipts(const std::vector<SourceReceipt>& receipts);
std::expected<SourceReceipt, JsonError> deserialize_source_receipt(std::string_view text);
std::expected<std::vector<SourceReceipt>, JsonError> deserialize_source_receipts(std::string_view text);

// Writes the owner as compact JSON into the open file; a failed write gives the file error's own text.
std::expected<void, JsonError> write_backup_owner(fs::File& file, const BackupOwner& owner);

// Reads an open catalog.json through its first 4096 bytes, the end of which counts as the end of
// the text, and closes it whether or not the read succeeds.
std::expected<BackupOwner, JsonError> read_backup_owner(fs::File file);

// The compact result of package_backup_inventory.
std::string serialize_package_backup_summaries(const std::vector<PackageBackupSummary>& summaries);

}  // namespace kb
