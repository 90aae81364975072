#pragma once
// Managed-removal authorization: proof, before any installed file is deleted, that the files
// are exactly those of one managed installation and that a verified copy of their package is
// saved on this device. Changes no installed file and no record; its only side effect is the
// staged copy of the restore package. Callers hold the plug-in mutation lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/zip_reader.hpp"
#include "model/install_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "transaction/hash_memo.hpp"

namespace kb {

// Byte budget of the package's entries together, and of the installed files together (2 GiB).
inline constexpr std::uint64_t kRemovalHashBudget = 2147483648ULL;
inline constexpr std::size_t kRestoreZipEntryLimit = 20000;

// An installed file as the removal check found it, which removing it must find again.
struct CheckedFile {
    fs::Path path;  // canonical
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::string sha256;
};

// What a removal check read and checked: the history as it was read (once), the record in it,
// and one checked file per copied path, in the record's order.
struct CheckedRemoval {
    std::vector<InstallationRecord> history;
    std::size_t record = 0;
    std::vector<CheckedFile> files;
};

// The checked removal when the installation may be removed with the saved package of
// `restore_sha256`, else the sentence that explains the refusal. With `memo`, an installed file
// this run already hashed and that has not changed since is not read again, and a file read is
// remembered.
Result<CheckedRemoval> check_managed_removal_files(const fs::Path& app_data, std::string_view transaction_id,
                                                   std::string_view restore_sha256, HashMemo* memo = nullptr);
Status check_managed_removal(const fs::Path& app_data, std::string_view transaction_id, std::string_view restore_sha256,
                             HashMemo* memo = nullptr);

// Removes the checked file, provided the name still holds that same file with that same
// content, looked at through a handle opened without following links. A file already gone is
// nothing to remove.
Status remove_checked_file(const CheckedFile& checked, std::string_view recorded);

// The canonical path of one recorded file of the canonical installation folder.
Result<fs::Path> check_receipt_file(const fs::Path& canonical_folder, std::string_view recorded);

// Refuses a path any prefix of which is a link; any failure to examine a prefix (a missing
// one included) is refused with its sentence.
Status reject_links_in_removal_path(const fs::Path& path);

struct PathHash {
    std::size_t operator()(const fs::Path& path) const { return std::filesystem::hash_value(path); }
};
using PathSet = std::unordered_set<fs::Path, PathHash>;

PathSet collect_path_set(const std::vector<fs::Path>& resolved_files);

// Whether any of another record's files, resolved in its canonical folder, is in the set;
// paths that do not resolve are passed over.
bool resolve_recorded_paths(const std::vector<std::string>& copied, const fs::Path& canonical_folder,
                            const PathSet& path_set);

struct ContentDigest {
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters

    bool operator==(const ContentDigest&) const = default;
};

// Each reads to the end in 65,536-byte blocks and charges every block to the shared budget.
Result<ContentDigest> hash_file_within_budget(fs::File& file, std::uint64_t& budget);
Result<ContentDigest> hash_zip_entry_within_budget(archive::ZipEntryReader& entry, std::uint64_t& budget);

}  // namespace kb
