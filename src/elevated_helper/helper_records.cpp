/*
 * Stores the elevated helper's note of the folder change it is carrying out, as one small JSON
 * file. Reading, writing and removing each work out the file's path afresh through record_path, so
 * the three meet at the same file as long as the user and the resolved app-data folder are the
 * same. Nothing is cached between calls and no lock is taken here, so a caller that reads, decides
 * and then writes must hold its own lock across those steps.
 */
#include "elevated_helper/helper_records.hpp"

#include "model/errors.hpp"
#include "model/json_codec.hpp"
#include "model/json_reader.hpp"
#include "platform/atomic_file.hpp"
#include "platform/helper_ground.hpp"
#include "platform/sha256.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<HelperFolderChangeRecord> {
    static constexpr std::string_view name = "HelperFolderChangeRecord";
    // The stored keys are spelled out as text, so a member can be renamed without changing files
    // already on disk.
    static constexpr auto fields = std::make_tuple(field("planId", &HelperFolderChangeRecord::planId),
                                                   field("planSha256", &HelperFolderChangeRecord::planSha256),
                                                   field("sourcePath", &HelperFolderChangeRecord::sourcePath),
                                                   field("destinationPath", &HelperFolderChangeRecord::destinationPath));
};

}  // namespace codec

namespace {

// Counted in bytes and tested on reading: 65536 bytes are still parsed, 65537 are refused.
constexpr std::size_t kRecordLimit = 65536;

// One record per app-data folder, so that two app-data folders of one user never share one. The
// folder's canonical path is only the record's name: a session reaches app data through the
// handle it holds, whose path differs from one session to the next.
Result<fs::Path> record_path(const fs::Owner& user, const fs::Path& app_data) {
    auto folder = helper_ground::helper_record_folder(user);
    if (!folder) return fail(folder.error());
    // Different spellings of one folder must resolve to one path before hashing, or a later read
    // would look for another file name.
    auto canonical = fs::canonical(app_data);
    if (!canonical) return fail("Could not resolve Kestrelbloom app data: " + io_error_to_text(canonical.error()));
    // The first 32 of the 64 hex digits, 128 bits, name the file. The name therefore has a fixed
    // length and plain characters whatever the path holds.
    return fs::entry_path(*folder, sha256_hex(fs::path_text(*canonical)).substr(0, 32) + ".folder-change.json");
}

}  // namespace

Result<std::optional<HelperFolderChangeRecord>> read_helper_folder_change_record(const fs::Owner& user,
                                                                                  const fs::Path& app_data) {
    auto path = record_path(user, app_data);
    if (!path) return fail(path.error());
    auto bytes = fs::read_to_string(*path);
    if (!bytes) {
        // A missing file is a successful answer with no record in it. Other read errors fail, so a
        // caller never mistakes an unreadable record for an absent one.
        if (bytes.error().kind == IoErrorKind::NotFound) return std::optional<HelperFolderChangeRecord>{};
        return fail("Could not read the elevated helper's folder-change record: " + io_error_to_text(bytes.error()));
    }
    if (bytes->size() > kRecordLimit) return fail("The elevated helper's folder-change record is too large.");
    auto record = codec::read_document<HelperFolderChangeRecord>(*bytes);
    if (!record) return fail("The elevated helper's folder-change record is malformed: " + json_error_to_text(record.error()));
    return std::optional<HelperFolderChangeRecord>(std::move(*record));
}

Status write_helper_folder_change_record(const fs::Owner& user, const fs::Path& app_data,
                                         const HelperFolderChangeRecord& record) {
    auto path = record_path(user, app_data);
    if (!path) return fail(path.error());
    // The replacement is atomic, so an interrupted write leaves the earlier record or the new one,
    // not a torn file that would later read as malformed.
    if (auto written = fs::replace_file_atomically(*path, codec::write_infallible(record, codec::Style::Compact)); !written)
        return fail("Could not write the elevated helper's folder-change record: " + io_error_to_text(written.error()));
    return {};
}

Status remove_helper_folder_change_record(const fs::Owner& user, const fs::Path& app_data) {
    auto path = record_path(user, app_data);
    if (!path) return fail(path.error());
    // A file that is already gone counts as removed, so a repeated removal succeeds.
    if (auto removed = fs::remove_file(*path); !removed && removed.error().kind != IoErrorKind::NotFound)
        return fail("Could not remove the elevated helper's folder-change record: " + io_error_to_text(removed.error()));
    return {};
}

}  // namespace kb
