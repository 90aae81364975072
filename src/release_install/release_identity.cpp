/*
 * Decides whether a catalog plug-in may be installed beside what is already recorded or scanned
 * for it, by comparing content digests and file bytes. The source folder is walked into a sorted
 * file list, which is then held against the install history, the source receipts and the
 * inventory, in that order. The list is hashed during the check only when a completed record still
 * has files on disk; otherwise it is handed back for finish_release_identity to hash. Walking and
 * hashing are separate passes, so hashing opens every file anew and reports what it finds then.
 */
#include "release_install/release_identity.hpp"

#include <algorithm>
#include <array>

#include "model/install_records.hpp"
#include "model/json_reader.hpp"
#include "model/plugin_entry_json.hpp"
#include "release_install/source_receipts.hpp"
#include "transaction/content_hash.hpp"
#include "transaction/install_history.hpp"
#include "transaction/installation_plan.hpp"
#include "transaction/path_guards.hpp"
#include "transaction/staged_files.hpp"
#include "transaction/white_space.hpp"

namespace kb {

namespace {

// A package file by its path components below the source root.
struct SourceFile {
    std::vector<std::string> components;
};

// Appends files in the order the stack reaches them, which is not a stable order, so the caller
// has to sort. A failure leaves `files` and `total_bytes` partly filled.
Status walk_release_source(const fs::Path& root, std::vector<SourceFile>& files, std::uint64_t& total_bytes) {
    // An explicit stack: a deep package must not exhaust the call stack.
    std::vector<std::vector<std::string>> folders{{}};
    while (!folders.empty()) {
        std::vector<std::string> prefix = std::move(folders.back());
        folders.pop_back();
        fs::Path folder = root;
        for (const auto& c : prefix) folder = fs::entry_path(folder, c);
        // A subfolder was checked when its parent was listed but may have changed while it waited
        // on the stack. For the root itself this is the first check in the walk.
        if (auto clean = reject_links_in_path(folder); !clean) return clean;
        auto entries = fs::list_dir(folder);
        if (!entries) return fail(io_error_text(entries.error()));
        for (const fs::DirEntry& entry : *entries) {
            fs::Path path = fs::entry_path(folder, entry.name);
            // Hashed and recorded as text, a name must be that text exactly.
            if (!fs::path_to_utf8(path)) return fail("The source package contains an unsupported file.");
            if (auto clean = reject_links_in_path(path); !clean) return clean;
            auto info = fs::symlink_status(path);
            if (!info) return fail(io_error_text(info.error()));
            std::vector<std::string> components = prefix;
            components.push_back(entry.name);
            if (info->is_symlink()) return fail("The source package contains an unsupported file.");
            if (info->is_directory()) {
                folders.push_back(std::move(components));
                continue;
            }
            // Unsigned addition wraps, so a sum below the earlier total means overflow. Without
            // this test a huge size could wrap to a small total and slip under the limit below.
            if (total_bytes + info->size < total_bytes) return fail("The source package is too large.");
            total_bytes += info->size;
            // The count is tested before the push, so 20000 files pass and the next one fails,
            // while the byte total may equal the limit but not exceed it. Folders do not count.
            if (total_bytes > kMaxSourcePackageBytes || files.size() >= kMaxSourcePackageFiles)
                return fail("The source package exceeds safe installation limits.");
            // Whatever is neither link nor folder is listed, special files included; those surface
            // later as the NotRegular error when the file is opened for hashing.
            files.push_back(SourceFile{std::move(components)});
        }
    }
    return {};
}

// Feeds the low byte first whatever the machine's own byte order, so digests agree across
// platforms: 258 goes in as 02 01 and six zero bytes.
void feed_u64_le(Sha256& hasher, std::uint64_t value) {
    std::array<std::byte, 8> bytes;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    hasher.update(bytes);
}

// The relative path as hashed: UTF-8, every separator (and any backslash) a forward slash.
std::string hashed_path_text(const std::vector<std::string>& components) {
    std::string joined;
    for (const auto& c : components) {
        // No separator goes before the first component, so "a" and "b" give "a/b" and not "/a/b".
        if (!joined.empty()) joined.push_back('/');
        joined += c;
    }
    return forward_slashes(joined);
}

// The lengths mark where path and content end. Without them, path "ab" with content "c" and path
// "a" with content "bc" would feed the same bytes. A failure leaves the hasher partly fed, so the
// caller must give up that digest.
Status feed_source_file(Sha256& hasher, FolderChain& package, const std::vector<std::string>& components,
                        const std::optional<fs::Owner>& owner, std::span<std::byte> buffer) {
    fs::Path relative;
    for (const auto& c : components) relative = fs::entry_path(relative, c);
    std::string text = hashed_path_text(components);
    auto input = open_staged_file(package, relative, owner);
    if (!input) {
        switch (input.error().kind) {
            case StagedFileError::Kind::NotRegular:
                return fail(std::string(fs::kNotRegularFileText));
            case StagedFileError::Kind::ForeignOwner:
                return fail(std::string(kForeignStagedFile) + text);
            case StagedFileError::Kind::Io:
                if (fs::is_link_error(input.error().error))
                    return fail("Plugin installation paths cannot contain links or junctions.");
                return fail(io_error_text(input.error().error));
        }
    }
    feed_u64_le(hasher, text.size());
    hasher.update(text);
    // The size comes from the open file, not from the walk, so it belongs to the bytes read next.
    // It goes into the hash ahead of the content, which is why the loop below must prove it right.
    // The size limit is applied again because the file may have grown since the walk.
    auto info = input->info();
    if (!info) return fail(io_error_text(info.error()));
    if (info->size > kMaxSourcePackageBytes) return fail("The source package is too large.");
    feed_u64_le(hasher, info->size);

    constexpr std::string_view kChanged = "The source package changed while checking its release identity.";
    std::uint64_t remaining = info->size;
    for (;;) {
        auto n = input->read(buffer);
        if (!n) return fail(io_error_text(n.error()));
        if (*n == 0) break;
        // The file grew after its size was fed. This has to come before the subtraction: with 10
        // bytes remaining and 12 read, `remaining` would wrap to a huge number.
        if (*n > remaining) return fail(std::string(kChanged));
        hasher.update(std::span(buffer.data(), *n));
        remaining -= *n;
    }
    // The file ended early, so the size already hashed does not describe the content that followed
    // it.
    if (remaining != 0) return fail(std::string(kChanged));
    return {};
}

// The digest depends on the order of `package.files`, which walk_release_package has sorted; the
// same files in another order would give another digest. An empty package is no error and yields
// the digest of no input.
Result<std::string> hash_release_package(const ReleasePackage& package, const std::optional<fs::Owner>& owner) {
    auto root = fs::open_folder(package.root);
    if (!root) {
        if (fs::is_link_error(root.error())) return fail("Plugin installation paths cannot contain links or junctions.");
        return fail(io_error_text(root.error()));
    }
    FolderChain folders(std::move(*root));
    Sha256 hasher;
    std::vector<std::byte> buffer(65536);
    for (const auto& components : package.files)
        if (auto fed = feed_source_file(hasher, folders, components, owner, buffer); !fed) return fail(fed.error());
    return to_hex(hasher.finish());
}

Result<ReleasePackage> walk_release_package(const fs::Path& source_root) {
    std::vector<SourceFile> files;
    std::uint64_t total_bytes = 0;
    if (auto walked = walk_release_source(source_root, files, total_bytes); !walked) return fail(walked.error());
    // Folder listings have no guaranteed order, so this sort is what makes the digest repeatable.
    // Comparing components differs from comparing joined text: "a/b" sorts before "a-b" here,
    // although '-' precedes '/' in ASCII. Changing the comparison would make stored receipts stop
    // matching.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.components < b.components; });
    ReleasePackage package{source_root, {}};
    package.files.reserve(files.size());
    for (SourceFile& file : files) package.files.push_back(std::move(file.components));
    return package;
}

// A plain component-wise prefix test of two paths as written.
bool starts_with_as_written(const fs::Path& path, const fs::Path& base) {
    auto components = [](const fs::Path& p) {
        std::vector<fs::Path> out;
        for (const auto& c : p)
            if (!c.empty()) out.push_back(c);
        return out;
    };
    auto inner = components(path);
    auto outer = components(base);
    // The size test must come first, because std::equal reads as many elements from `inner` as
    // `outer` holds. Whole components are compared, so "/a/bc" does not start with "/a/b". An
    // empty base is a prefix of every path.
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// One path that check_relative_path turns down fails the whole record instead of being left out.
// The files themselves are not looked up here, so the result may name paths that no longer exist.
Result<std::vector<fs::Path>> join_recorded_relative_paths(const InstallationRecord& record) {
    std::vector<fs::Path> paths;
    for (const std::string& relative_text : record.copied) {
        auto relative = check_relative_path(relative_text);
        if (!relative) return fail(relative.error());
        auto root = fs::path_from_utf8(record.destination_root);
        if (!root) return fail(io_error_text(root.error()));
        paths.push_back(*root / *relative);
    }
    return paths;
}

// The same release again: every installed file still present must hold the staged bytes.
Status check_same_release_files(const InstallationRecord& record, const fs::Path& source_root) {
    for (const std::string& relative_text : record.copied) {
        auto relative = check_relative_path(relative_text);
        if (!relative) return fail(relative.error());
        auto root = fs::path_from_utf8(record.destination_root);
        if (!root) return fail(io_error_text(root.error()));
        fs::Path installed = *root / *relative;
        auto info = fs::status(installed);
        if (!info) continue;  // deleted since: a repair puts it back
        // A folder or other object where a file was installed counts as a different release,
        // unlike a path that is simply gone.
        if (!info->is_regular()) return fail(std::string(kOtherReleaseRefusal));
        // The recorded relative path is used below both roots, so the installed tree is expected
        // to mirror the layout of the source package.
        auto same = files_have_same_content(installed, source_root / *relative);
        if (!same) return fail(same.error());
        if (!*same) return fail(std::string(kOtherReleaseRefusal));
    }
    return {};
}

}  // namespace

// Walks `source_root` as given, without resolving it first as begin_release_identity does, and
// puts no condition on who owns the files.
Result<std::string> compute_release_source_digest(const fs::Path& source_root) {
    auto package = walk_release_package(source_root);
    if (!package) return fail(package.error());
    return hash_release_package(*package, std::nullopt);
}

// Whatever prevents the comparison, such as a missing destination, a link or a read error, counts
// as not identical. The callers here accept an install on true, so a doubt leads to refusal.
bool all_planned_files_identical(const std::vector<CopyPlanItem>& files) {
    // An empty plan proves nothing about what is installed; without this line the loop would be
    // skipped and the answer would be true.
    if (files.empty()) return false;
    for (const CopyPlanItem& item : files) {
        auto source = fs::path_from_utf8(item.source_path);
        auto named = fs::path_from_utf8(item.destination_path);
        if (!source || !named) return false;
        const fs::Path& destination = *named;
        auto info = fs::status(destination);
        if (!info || !info->is_regular()) return false;
        if (!reject_links_in_path(destination)) return false;
        auto same = files_have_same_content(*source, destination);
        if (!same || !*same) return false;
    }
    return true;
}

// A missing file is an error here, so begin_release_identity tests for it before calling.
Result<std::vector<Entry>> read_inventory_refs(const fs::Path& inventory_path) {
    auto bytes = fs::read_to_string(inventory_path);
    if (!bytes) return fail(io_error_text(bytes.error()));
    auto entries = deserialize_inventory_refs(*bytes);
    if (!entries) return fail(json_error_to_text(entries.error()));
    return std::move(*entries);
}

// Runs both halves in a row with no owner condition. For a usable id the digest is therefore
// filled in on success; for a blank one the second half has nothing to do.
Result<std::optional<std::string>> check_release_identity(const fs::Path& app_data, const InstallationPlan& plan,
                                                          const std::optional<std::string>& plugin_id) {
    auto identity = begin_release_identity(app_data, plan, plugin_id);
    if (!identity) return fail(identity.error());
    if (auto finished = finish_release_identity(*identity); !finished) return fail(finished.error());
    return std::move(identity->digest);
}

// Does nothing once the package is hashed, so a repeated call keeps the digest. `unhashed` is
// cleared only after success, which leaves the package in place for another try when hashing
// fails.
Status finish_release_identity(ReleaseIdentity& identity, const std::optional<fs::Owner>& owner) {
    if (!identity.unhashed) return {};
    auto digest = hash_release_package(*identity.unhashed, owner);
    if (!digest) return fail(digest.error());
    identity.digest = std::move(*digest);
    identity.unhashed.reset();
    return {};
}

// On success with a usable id exactly one of `digest` and `unhashed` is set; with a blank id
// neither is. The history loop must run before the inventory loop, because it collects the
// accepted files that excuse scanned entries.
Result<ReleaseIdentity> begin_release_identity(const fs::Path& app_data, const InstallationPlan& plan,
                                               const std::optional<std::string>& plugin_id,
                                               const std::optional<fs::Owner>& owner) {
    if (!plugin_id || trim_white_space(*plugin_id).empty()) return ReleaseIdentity{};
    // From here the id is compared untrimmed.
    const std::string& id = *plugin_id;

    auto source_text = fs::path_from_utf8(plan.source_root);
    if (!source_text) return fail(io_error_text(source_text.error()));
    // Links on the way to the source root are resolved here, so the link checks of the walk start
    // from a path without them.
    auto source_root = fs::canonical(*source_text);
    if (!source_root) return fail(io_error_text(source_root.error()));
    auto package = walk_release_package(*source_root);
    if (!package) return fail(package.error());
    // Hashed here only when an earlier install must be compared with it; otherwise the
    // install hashes it beside its copy, for the receipt.
    std::optional<std::string> digest;
    // Hashes at most once however many records need it. Whether `digest` is set afterwards also
    // decides which form of result is returned at the end.
    auto hashed_digest = [&]() -> Result<std::string> {
        if (!digest) {
            auto hashed = hash_release_package(*package, owner);
            if (!hashed) return fail(hashed.error());
            digest = std::move(*hashed);
        }
        return *digest;
    };

    auto history = read_install_history_file(app_data / kInstallHistoryFileName);
    if (!history) return fail(history.error());
    auto receipts = read_source_receipts(app_data);
    if (!receipts) return fail(receipts.error());

    auto destination_text = fs::path_from_utf8(plan.destination_root);
    if (!destination_text) return fail(io_error_text(destination_text.error()));
    const fs::Path& plan_destination = *destination_text;
    std::vector<fs::Path> accepted;
    for (const InstallationRecord& record : *history) {
        if (record.status != "completed" || record.plugin_id != id) continue;
        auto installed = join_recorded_relative_paths(record);
        if (!installed) return fail(installed.error());
        // A record with no file left on disk no longer blocks an install, while a single remaining
        // file is enough to make it count. A status error is taken as absence, and a record that
        // copied nothing is skipped too.
        bool any_present = std::any_of(installed->begin(), installed->end(),
                                       [](const fs::Path& p) { return fs::status(p).has_value(); });
        if (!any_present) continue;
        for (const fs::Path& path : *installed)
            if (auto clean = reject_links_in_path(path); !clean) return fail(clean.error());

        auto package_digest = hashed_digest();
        if (!package_digest) return fail(package_digest.error());
        // The receipt must match in transaction, id and digest. A record without a receipt can't
        // be proven to be the same release and takes the second branch below.
        bool same_release = std::any_of(receipts->begin(), receipts->end(), [&](const SourceReceipt& r) {
            return r.transaction_id == record.transaction_id && r.plugin_id == id && r.source_digest == *package_digest;
        });
        // With an equal digest, missing files are tolerated and only those present are compared.
        // Otherwise the recorded root must start with the plan's destination and every planned
        // file must already be there with equal bytes, so nothing may be missing.
        if (same_release) {
            if (auto same = check_same_release_files(record, *source_root); !same) return fail(same.error());
        } else if (auto recorded_root = fs::path_from_utf8(record.destination_root);
                   !recorded_root || !all_planned_files_identical(plan.files) ||
                   !canonical_path_starts_with(*recorded_root, plan_destination)) {
            return fail(std::string(kOtherReleaseRefusal));
        }
        accepted.insert(accepted.end(), installed->begin(), installed->end());
    }

    fs::Path inventory_path = app_data / "inventory.json";
    std::vector<Entry> inventory;
    if (auto info = fs::status(inventory_path); !info) {
        // Only a missing inventory is taken as empty. Any other error stops the check, since
        // entries for this plug-in could go unseen.
        if (info.error().kind != IoErrorKind::NotFound) return fail(io_error_text(info.error()));
    } else {
        auto refs = read_inventory_refs(inventory_path);
        if (!refs) return fail(refs.error());
        inventory = std::move(*refs);
    }
    for (const Entry& entry : inventory) {
        if (entry.catalog_id != id) continue;
        // A path no text names is not on disk under the name the inventory keeps.
        auto scanned = fs::path_from_utf8(entry.path);
        if (!scanned || !fs::status(*scanned)) continue;
        if (auto clean = reject_links_in_path(*scanned); !clean) return fail(clean.error());
        // The scanned path may be a bundle folder while the accepted paths are files in it, so the
        // accepted path is the one tested for the prefix: "/p/X.bundle" is covered by
        // "/p/X.bundle/Contents/m".
        bool covered = std::any_of(accepted.begin(), accepted.end(), [&](const fs::Path& installed) {
            return canonical_path_starts_with(installed, *scanned) || starts_with_as_written(installed, *scanned);
        });
        if (covered) continue;
        // The scanned plug-in may be these very files: judged on canonical forms as well, since
        // plans carry canonical destinations while the inventory keeps paths as they were scanned.
        bool inside_destination = canonical_path_starts_with(*scanned, plan_destination) ||
                                  starts_with_as_written(*scanned, plan_destination);
        // Files are compared only when the path test holds, and the whole plan has to match, not
        // just the part below the scanned path.
        if (inside_destination && all_planned_files_identical(plan.files)) continue;
        return fail(std::string(kOtherReleaseRefusal));
    }
    // The package is moved out only now, after both loops, because `hashed_digest` reads it
    // through a reference.
    if (digest) return ReleaseIdentity{std::move(digest), std::nullopt};
    return ReleaseIdentity{std::nullopt, std::move(*package)};
}

}  // namespace kb
