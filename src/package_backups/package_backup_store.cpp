/*
 * Saves reviewed packages below the app data folder, in one folder per plug-in named by the
 * SHA-256 of its id, with each copy named by its own digest. Saving takes a file from staging and
 * writes an owner record, then the copy; restoring puts a copy back into staging, and the
 * remaining operations list or delete copies. Each operation settles the app data folder first and
 * opens the folders below it one level at a time, refusing links. Bytes are hashed while they are
 * read, and a new copy gets its final name only after its digest has matched.
 */
#include "package_backups/package_backup_store.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "model/errors.hpp"
#include "model/json_reader.hpp"
#include "model/package_records_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder_handle.hpp"
#include "platform/sha256.hpp"
#include "transaction/white_space.hpp"

namespace kb {

namespace {

constexpr std::string_view kBackupsFolder = "package-backups";
constexpr std::string_view kStagingFolder = "staging";
constexpr std::string_view kOwnerFile = "catalog.json";
constexpr std::string_view kRestoreName = "local-reviewed-backup.zip";
// Counted in bytes, while the name limit below counts characters. An id over its limit is refused;
// a name over its limit is only cut.
constexpr std::size_t kMaxPluginIdBytes = 160;
constexpr std::size_t kMaxOwnerNameChars = 200;
constexpr std::size_t kCopyBlock = 65536;
// How much a copy writes between two requests to the system to start writing it out.
constexpr std::uint64_t kWriteBackEvery = 8u << 20;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Upper-case digits are refused, because check_reviewed_sha256 lower-cases a digest before it
// becomes a file name.
bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

// C0 controls, DEL, and the C1 controls U+0080..U+009F (encoded as C2 80..C2 9F).
bool has_control_character(std::string_view text) {
    // Scanning byte by byte does not misjudge longer characters: in valid UTF-8 the byte C2 occurs
    // only as the first of two.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The first byte alone gives the width, so the cut falls between characters: two
        // characters of C3 A9 31 78 end at byte 3. The min below keeps a character cut short at
        // the end from running past the text.
        std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        i = std::min(text.size(), i + width);
    }
    return text.substr(0, i);
}

bool is_not_found(const IoError& error) { return error.kind == IoErrorKind::NotFound; }

// The store's own paths are compared by their components, letters exactly.
bool same_path(const fs::Path& a, const fs::Path& b) { return a.compare(b) == 0; }

// A path below a folder held open (fs::path_through) stays as it is: its canonical path names
// the folder again by the names above it, which another process may have swapped for a link.
bool is_held(const fs::Path& path) { return fs::held_components(path) > 0; }

// What the canonical path of `path` is when its last component is no link: `path` itself below
// the store's canonical folders; below a held folder, the parent's canonical path and the name.
Result<fs::Path> unlinked_canonical(const fs::Path& path) {
    if (!is_held(path)) return path;
    // Only the parent is resolved. Resolving the whole path would follow a link at the last
    // component, and the callers' comparison could then no longer reveal it.
    auto parent = fs::canonical(path.parent_path());
    if (!parent) return fail(describe_io_error(parent.error()));
    return *parent / path.filename();
}

// A staged path split into its parent folder and final name, trailing separators and single
// dots ignored ("a/b/." names b in a); none when it has no parent folder (empty, or a root alone).
struct StagedName {
    fs::Path parent;
    fs::Path name;
};

std::optional<StagedName> split_staged_path(const fs::Path& staged_path) {
    fs::Path trimmed = staged_path;
    // "a/b/." has the filename ".", so it becomes "a/b", where the loop ends. The
    // has_relative_path test stops it at a root, whose parent is the root itself. A ".." is left
    // in place for the caller to refuse.
    while (trimmed.has_relative_path() && trimmed.has_parent_path() &&
           (trimmed.filename().empty() || trimmed.filename() == "."))
        trimmed = trimmed.parent_path();
    if (trimmed.empty() || trimmed.relative_path().empty()) return std::nullopt;
    return StagedName{trimmed.parent_path(), trimmed.filename()};
}

// A restore copy already staged under its name with exactly the saved bytes is kept rather than
// written and flushed again (an apply stages the packages its preview staged moments before):
// the saved bytes are still read and hashed, the staged ones compared with them byte for byte,
// then flushed. None when there is no such copy (anything but a file of one name there, a
// difference, a staged copy that cannot be read or flushed); the saved file has then been read
// from its start, and the caller rewinds it.
Result<std::optional<VerifiedCopy>> keep_identical_staged_copy(fs::File& saved, const fs::Path& target,
                                                               std::string_view expected) {
    using Kept = std::optional<VerifiedCopy>;
    auto named = fs::symlink_status(target);
    // A file with a second hard link could be changed through its other name, so it is not reused.
    if (!named || !named->is_regular() || named->link_count != 1) return Kept();
    auto staged = fs::open_read_nofollow(target);
    if (!staged) return Kept();
    auto opened = staged->info();
    // The look by name and the open are two steps; equal device and inode numbers show that both
    // met the same file.
    if (!opened || !opened->is_regular() || opened->link_count != 1 || opened->device != named->device ||
        opened->inode != named->inode)
        return Kept();
    Sha256 hasher;
    std::uint64_t total = 0;
    std::vector<std::byte> buffer(kCopyBlock);
    std::vector<std::byte> staged_buffer(kCopyBlock);
    for (;;) {
        auto read = saved.read(buffer);
        // Trouble with the saved file fails the restore, here and at the size and digest checks.
        // Trouble with the staged copy only returns an empty Kept, and the caller then writes a
        // new copy.
        if (!read) return fail(describe_io_error(read.error()));
        if (*read == 0) break;
        total += *read;
        if (total > kPackageBackupSizeLimit) return fail("The local backup exceeds the 2 GB package limit.");
        // Exactly as many bytes are asked for as the saved file just gave, so both buffers cover
        // the same offsets even after a short read.
        auto compared = staged->read_full(std::span<std::byte>(staged_buffer.data(), *read));
        // One memcmp: a compare of std::byte by std::byte is not vectorised and cost more than the hash.
        if (!compared || *compared != *read || std::memcmp(buffer.data(), staged_buffer.data(), *read) != 0)
            return Kept();
        hasher.update(std::span<const std::byte>(buffer.data(), *read));
    }
    // The loop compared only the length of the saved file. A staged file that begins with the same
    // bytes but goes on is found by this one-byte read.
    auto beyond = staged->read(std::span<std::byte>(staged_buffer.data(), 1));
    if (!beyond || *beyond != 0) return Kept();
    // The hash covers the saved bytes, but since the staged ones have proved equal it vouches for
    // both.
    if (to_hex(hasher.finish()) != expected) {
        return fail("LOCAL_BACKUP_INVALID: The saved bytes do not match the approved SHA-256.");
    }
    // Equal bytes may have been read from the system's cache, so they are flushed before the copy
    // counts as staged.
    if (!staged->flush()) return Kept();
    return Kept(VerifiedCopy{target, total});
}

}  // namespace

// ---- Building blocks --------------------------------------------------------------------

Result<std::string> hash_plugin_backup_folder(std::string_view plugin_id) {
    if (plugin_id.empty() || plugin_id.size() > kMaxPluginIdBytes || has_control_character(plugin_id)) {
        return fail("Invalid catalog plugin identifier.");
    }
    // The digest makes a folder name of fixed length without separators or dots, whatever
    // characters the id holds.
    return sha256_hex(plugin_id);
}

Result<std::string> check_reviewed_sha256(std::string_view text) {
    std::string digest(trim_white_space(text));
    bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    if (!hex) return fail("A reviewed SHA-256 is required to use a local backup.");
    // Either case is accepted, but the result is lower case, as file names and comparisons with
    // computed digests need it.
    for (char& c : digest) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return digest;
}

Result<std::optional<fs::Path>> check_app_data_folder(const fs::Path& app_data) {
    // A held path is checked through its handle and returned as given, not made canonical. In both
    // branches a missing folder gives an empty result, which each caller judges for itself: a save
    // fails, the other operations find nothing.
    if (is_held(app_data)) {
        auto info = fs::status(app_data);
        if (!info && is_not_found(info.error())) return std::optional<fs::Path>();
        if (!info) return fail(describe_io_error(info.error()));
        if (!info->is_directory()) return fail("Kestrelbloom app data is not a directory.");
        return std::optional<fs::Path>(app_data);
    }
    auto canonical = fs::canonical(app_data);
    if (!canonical) {
        if (is_not_found(canonical.error())) return std::optional<fs::Path>();
        return fail(describe_io_error(canonical.error()));
    }
    auto info = fs::status(*canonical);
    // A folder that vanishes after it was made canonical is a failure here, not an empty result.
    if (!info || !info->is_directory()) return fail("Kestrelbloom app data is not a directory.");
    return std::optional<fs::Path>(*canonical);
}

Result<std::optional<fs::Path>> open_child_folder(const fs::Path& base, std::string_view name, bool create) {
    // `base` must already be canonical or held, since only the component added here is examined.
    fs::Path joined = fs::entry_path(base, name);
    if (create) {
        auto made = fs::create_private_dir(joined);
        // An existing entry is no failure yet: the checks below decide whether it is a real
        // folder, just as when nothing is to be created.
        if (!made && made.error().kind != IoErrorKind::AlreadyExists) return fail(describe_io_error(made.error()));
    }
    // Looks at the entry itself, so a link to a folder shows up as a link and is refused by the
    // directory test.
    auto info = fs::symlink_status(joined);
    if (!info) {
        if (is_not_found(info.error())) return std::optional<fs::Path>();
        return fail(describe_io_error(info.error()));
    }
    if (!info->is_directory()) return fail("A local backup directory cannot be a link or a file.");
    auto canonical = fs::canonical(joined);
    if (!canonical) return fail(describe_io_error(canonical.error()));
    auto expected = unlinked_canonical(joined);
    if (!expected) return fail(expected.error());
    if (!same_path(*canonical, *expected)) return fail("A local backup directory points outside Kestrelbloom app data.");
    // A held path goes back in its held form, so that whatever is opened below it still goes
    // through the open folder.
    return std::optional<fs::Path>(is_held(joined) ? joined : *canonical);
}

Result<std::optional<fs::Path>> open_plugin_backup_folder(const fs::Path& app_data, std::string_view plugin_id,
                                                          bool create) {
    // The id is checked before anything is opened, so an invalid one creates no folder even when
    // `create` is set.
    auto folder_name = hash_plugin_backup_folder(plugin_id);
    if (!folder_name) return fail(folder_name.error());
    auto backups = open_child_folder(app_data, kBackupsFolder, create);
    // A failure and an empty result are both passed on unchanged; the plug-in's folder is opened
    // only below a checked parent.
    if (!backups || !*backups) return backups;
    return open_child_folder(**backups, *folder_name, create);
}

Result<std::optional<fs::File>> check_local_package_file(const fs::Path& path) {
    // A missing file gives an empty result, not a failure. Otherwise the open file is returned, so
    // later reads use the file opened here and do not look its name up again.
    auto info = fs::symlink_status(path);
    if (!info) {
        if (is_not_found(info.error())) return std::optional<fs::File>();
        return fail(describe_io_error(info.error()));
    }
    // Anything but a regular file (a folder, a link, a device or pipe) is refused: opening a
    // pipe would never end.
    if (!info->is_regular()) return fail("A local package archive must be a regular file.");
    auto canonical = fs::canonical(path);
    if (!canonical) return fail(describe_io_error(canonical.error()));
    auto expected = unlinked_canonical(path);
    if (!expected) return fail(expected.error());
    if (!same_path(*canonical, *expected))
        return fail("A local package archive cannot point outside Kestrelbloom app data.");
    // Not following a link at the end keeps a link swapped in since the check from being read.
    auto file = fs::open_read_nofollow(path);
    if (!file) return fail(describe_io_error(file.error()));
    return std::optional<fs::File>(std::move(*file));
}

Result<std::vector<std::string>> list_backup_pins_in(const fs::Path& folder) {
    auto entries = fs::list_dir(folder);
    if (!entries) return fail(describe_io_error(entries.error()));
    std::vector<std::string> pins;
    for (const auto& entry : *entries) {
        if (entry.type != fs::FileType::Regular) continue;
        std::string_view name = entry.name;
        // 64 digits and the four characters of ".zip" make 68, which passes over the owner record
        // and other files in the folder.
        if (name.size() != 68 || !name.ends_with(".zip")) continue;
        std::string_view stem = name.substr(0, 64);
        if (is_lower_hex_digest(stem)) pins.emplace_back(stem);
    }
    // Makes the result independent of the order in which the folder was listed.
    std::sort(pins.begin(), pins.end());
    return pins;
}

Result<VerifiedCopy> copy_package_verified(fs::File& source, const fs::Path& folder, std::string_view name,
                                           std::string_view expected, std::uint64_t limit) {
    // `source` is read from its current position, so it must stand at its start. The bytes go to a
    // temporary file in the target folder, and a failure before persist leaves the final name
    // untouched.
    auto temp = fs::TempFile::create_in(folder);
    if (!temp) return fail(describe_io_error(temp.error()));
    Sha256 hasher;
    std::uint64_t total = 0;
    std::vector<std::byte> buffer(kCopyBlock);
    for (;;) {
        auto read = source.read(buffer);
        if (!read) return fail(describe_io_error(read.error()));
        if (*read == 0) break;
        // Counts bytes really read; exactly `limit` bytes still pass. It also times the write-back
        // below, asked for when the total reaches or passes a multiple of 8 MiB: with full blocks,
        // 8388608 leaves remainder 0, below 65536, while the next block leaves 65536, which is
        // not.
        total += *read;
        if (total > limit) return fail("The local backup exceeds the 2 GB package limit.");
        auto block = std::span<const std::byte>(buffer.data(), *read);
        hasher.update(block);
        auto written = temp->write_all(block);
        if (!written) return fail(describe_io_error(written.error()));
        // The disk takes the copy while the rest is read and hashed, so the flush at the end
        // waits for little more than the last piece.
        if (total % kWriteBackEvery < *read) fs::start_write_back(temp->file());
    }
    // Must come before persist, or bytes with another digest would stand under the approved name.
    if (to_hex(hasher.finish()) != expected) {
        return fail("LOCAL_BACKUP_INVALID: The saved bytes do not match the approved SHA-256.");
    }
    fs::Path target = fs::entry_path(folder, name);
    auto persisted = temp->persist(target);
    if (!persisted) return fail(discard_temp_file_on_io_error(persisted.error(), std::move(*temp)));
    return VerifiedCopy{std::move(target), total};
}

// ---- Operations -------------------------------------------------------------------------

Status store_package_backup(const fs::Path& app_data_path, std::string_view plugin_id, std::string_view plugin_name,
                            std::string_view expected_sha256, const fs::Path& staged_path) {
    auto digest = check_reviewed_sha256(expected_sha256);
    if (!digest) return fail(digest.error());
    auto app_data = check_app_data_folder(app_data_path);
    if (!app_data) return fail(app_data.error());
    if (!*app_data) return fail("Kestrelbloom app data is missing.");
    // Staging is not created here: the package to be saved must already lie in it.
    auto staging = open_child_folder(**app_data, kStagingFolder, false);
    if (!staging) return fail(staging.error());
    if (!*staging) return fail("Kestrelbloom staging is missing.");

    auto staged = split_staged_path(staged_path);
    if (!staged) return fail("Missing staged package directory");
    const fs::Path& name = staged->name;
    if (name.empty() || name == "." || name == ".." || !fs::path_to_utf8(name)) {
        return fail("Invalid staged package filename");
    }
    // The caller's parent folder may be spelled in any way, so it is resolved before it is
    // compared with staging.
    auto canonical_parent = fs::canonical(staged->parent);
    if (!canonical_parent) return fail(describe_io_error(canonical_parent.error()));
    // A held staging path keeps its held form and has to be resolved for this comparison; the
    // other form is canonical already.
    auto canonical_staging = is_held(**staging) ? fs::canonical(**staging) : IoResult<fs::Path>(**staging);
    if (!canonical_staging) return fail(describe_io_error(canonical_staging.error()));
    // The name must begin with the digest and a hyphen, the pattern under which a restore stages
    // its copy too.
    if (!same_path(*canonical_parent, *canonical_staging) || !fs::entry_name(name).starts_with(*digest + "-")) {
        return fail("Only this reviewed package in Kestrelbloom staging can be backed up.");
    }
    // Opened below the checked staging folder, not by the caller's path, of which only the final
    // name is used.
    auto source = check_local_package_file(**staging / name);
    if (!source) return fail(source.error());
    if (!*source) return fail("The staged package is missing.");

    // The plug-in id is judged only here, after the staged file.
    auto folder = open_plugin_backup_folder(**app_data, plugin_id, true);
    if (!folder) return fail(folder.error());
    // With `create` set, an empty result means that the folder vanished between its creation and
    // the check.
    if (!*folder) return fail("Could not create the local backup directory.");
    // A save that was interrupted left its temporary copy (up to the package limit) behind.
    fs::remove_leftover_temp_files(**folder);

    BackupOwner owner{std::string(plugin_id),
                      std::string(first_characters(trim_white_space(plugin_name), kMaxOwnerNameChars))};
    // The owner record comes before the package, because the inventory skips a folder without a
    // readable one. If the copy then fails, the record stays, and a folder without any copy is
    // skipped as well. Writing through a temporary file keeps an earlier record in place when the
    // write fails.
    auto owner_file = fs::TempFile::create_in(**folder);
    if (!owner_file) return fail(describe_io_error(owner_file.error()));
    if (auto written = write_backup_owner(owner_file->file(), owner); !written) {
        return fail(json_error_to_text(written.error()));
    }
    if (auto persisted = owner_file->persist(**folder / kOwnerFile); !persisted) {
        return fail(discard_temp_file_on_io_error(persisted.error(), std::move(*owner_file)));
    }

    // Hashes the staged bytes again while copying; the digest in the file name alone proves
    // nothing about the content.
    auto copied = copy_package_verified(**source, **folder, *digest + ".zip", *digest);
    if (!copied) return fail(copied.error());
    return {};
}

Result<std::optional<StagedPackage>> restore_backup_to_staging(const fs::Path& app_data_path, std::string_view plugin_id,
                                                               std::string_view expected_sha256) {
    using Staged = std::optional<StagedPackage>;
    auto digest = check_reviewed_sha256(expected_sha256);
    if (!digest) return fail(digest.error());
    auto app_data = check_app_data_folder(app_data_path);
    if (!app_data) return fail(app_data.error());
    // Missing app data, a missing plug-in folder and a missing copy all give an empty result,
    // meaning that nothing is saved; failures are kept for what cannot be read or is refused.
    if (!*app_data) return Staged();
    auto folder = open_plugin_backup_folder(**app_data, plugin_id, false);
    if (!folder) return fail(folder.error());
    if (!*folder) return Staged();
    auto saved = check_local_package_file(fs::entry_path(**folder, *digest + ".zip"));
    if (!saved) return fail(saved.error());
    if (!*saved) return Staged();
    // Created only once the saved copy has been found, so a restore with nothing to restore leaves
    // no new folder behind.
    auto staging = open_child_folder(**app_data, kStagingFolder, true);
    if (!staging) return fail(staging.error());
    if (!*staging) return fail("Could not create the staging directory.");

    std::string name = *digest + "-" + std::string(kRestoreName);
    auto kept = keep_identical_staged_copy(**saved, fs::entry_path(**staging, name), *digest);
    if (!kept) return fail(kept.error());
    if (!*kept) {
        // The comparison may have stopped anywhere in the saved file. Without the rewind, only the
        // remaining bytes would be copied and hashed, and the digest would not match.
        if (auto rewound = (*saved)->seek(0); !rewound) return fail(describe_io_error(rewound.error()));
        auto copied = copy_package_verified(**saved, **staging, name, *digest);
        if (!copied) return fail(copied.error());
        *kept = std::move(*copied);
    }
    // `file_name` goes without the digest prefix that the name in `staged_path` carries. The size
    // is the number of bytes read, whether the copy was kept or newly written.
    return Staged(StagedPackage{
        .source_url = "local-reviewed-backup",
        .staged_path = fs::path_text((*kept)->path),
        .file_name = std::string(kRestoreName),
        .size = (*kept)->size,
        .sha256 = *digest,
    });
}

Status delete_package_backups(const fs::Path& app_data_path, std::string_view plugin_id) {
    auto app_data = check_app_data_folder(app_data_path);
    if (!app_data) return fail(app_data.error());
    if (!*app_data) return {};
    auto folder = open_plugin_backup_folder(**app_data, plugin_id, false);
    if (!folder) return fail(folder.error());
    if (!*folder) return {};
    // Only files named as copies are deleted. The owner record and the folder stay, and the
    // inventory leaves such a folder out.
    auto pins = list_backup_pins_in(**folder);
    if (!pins) return fail(pins.error());
    for (const auto& pin : *pins) {
        fs::Path zip = fs::entry_path(**folder, pin + ".zip");
        // Each file is checked again just before its deletion, so a link or folder under that name
        // stops the call. Copies deleted before a failure stay deleted, and a repeated call goes
        // on with the rest.
        auto file = check_local_package_file(zip);
        if (!file) return fail(file.error());
        // Already gone since the listing, which is the wanted result.
        if (!*file) continue;
        (*file)->close();
        // The handle is closed first, because Windows can refuse to delete a file that is still
        // open.
        if (auto removed = fs::remove_file(zip); !removed) return fail(describe_io_error(removed.error()));
    }
    return {};
}

Result<PackageBackupPinMap> list_package_backup_pins(const fs::Path& app_data_path,
                                                     const std::vector<std::string>& plugin_ids) {
    PackageBackupPinMap pins_by_id;
    auto app_data = check_app_data_folder(app_data_path);
    if (!app_data) return fail(app_data.error());
    if (!*app_data) return pins_by_id;
    for (const auto& id : plugin_ids) {
        auto folder = open_plugin_backup_folder(**app_data, id, false);
        // An invalid id or a refused folder leaves out that id alone, whereas a folder that opens
        // but cannot be listed fails the whole call.
        if (!folder || !*folder) continue;
        auto pins = list_backup_pins_in(**folder);
        if (!pins) return fail(pins.error());
        // An id without copies gets no entry, so its absence from the map means that none were
        // found. An id given twice is looked up twice and keeps one entry.
        if (!pins->empty()) pins_by_id[id] = std::move(*pins);
    }
    return pins_by_id;
}

Result<std::vector<PackageBackupSummary>> collect_package_backup_inventory(const fs::Path& app_data_path) {
    std::vector<PackageBackupSummary> summaries;
    auto app_data = check_app_data_folder(app_data_path);
    if (!app_data) return fail(app_data.error());
    if (!*app_data) return summaries;
    auto backups = open_child_folder(**app_data, kBackupsFolder, false);
    if (!backups) return fail(backups.error());
    if (!*backups) return summaries;
    auto entries = fs::list_dir(**backups);
    if (!entries) return fail(describe_io_error(entries.error()));

    for (const auto& entry : *entries) {
        // Folders are found by the form of their names, as the digest cannot be turned back into
        // an id; the id comes from the owner record.
        if (!is_lower_hex_digest(entry.name)) continue;
        auto folder = open_child_folder(**backups, entry.name, false);
        if (!folder || !*folder) continue;
        auto owner_file = check_local_package_file(**folder / kOwnerFile);
        // From here on a folder that cannot be read or does not fit is skipped, so one damaged
        // folder does not hide the others.
        if (!owner_file || !*owner_file) continue;
        auto owner = read_backup_owner(std::move(**owner_file));
        if (!owner) continue;
        // The recorded id must hash to the name of the folder, so a record moved in from another
        // plug-in's folder is not believed.
        auto folder_name = hash_plugin_backup_folder(owner->plugin_id);
        if (!folder_name || *folder_name != entry.name) continue;
        auto pins = list_backup_pins_in(**folder);
        if (!pins || pins->empty()) continue;
        summaries.push_back(PackageBackupSummary{owner->plugin_id, owner->name, std::move(*pins)});
    }
    // Names compare byte by byte, so "Zeta" comes before "alpha"; equal names keep the order of
    // the folder listing.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const PackageBackupSummary& a, const PackageBackupSummary& b) { return a.name < b.name; });
    return summaries;
}

}  // namespace kb
