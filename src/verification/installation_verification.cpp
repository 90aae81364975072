/*
 * Checks an installation by hashing each planned destination and comparing it with its staged
 * source, then sums the outcome up in one status. Both public overloads end in verify_all, which
 * runs verify_item for the plan's files in parallel; verify_item in turn gets its source from
 * open_source. The optional owner travels down that whole path and decides how the source is
 * opened. A missing or differing file is a result to be counted, while a path, open or read
 * failure is an error that replaces the whole report.
 */
#include "verification/installation_verification.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "model/errors.hpp"
#include "platform/parallel_work.hpp"
#include "platform/sha256.hpp"
#include "transaction/path_guards.hpp"
#include "transaction/staged_files.hpp"

namespace kb {

namespace {

// Large enough that the reads cost little next to the hashing.
constexpr std::size_t kVerifyBlock = 1 << 17;

// Without an owner the item's source_path is opened as it stands. With one, source_path is never
// read: the file is found again from source_root and relative_path, one folder at a time, so that
// links and foreign owners can be refused.
Result<fs::File> open_source(const InstallationPlan& plan, const CopyPlanItem& item,
                             const std::optional<fs::Owner>& owner) {
    if (!owner) {
        auto source = fs::path_from_utf8(item.source_path);
        if (!source) return fail(describe_io_error(source.error()));
        auto file = fs::open_read(*source);
        if (!file) return fail(describe_io_error(file.error()));
        return std::move(*file);
    }
    // The relative path is checked before the root is opened, so a bad one is reported without
    // touching the disk.
    auto relative = check_relative_path(item.relative_path);
    if (!relative) return fail(relative.error());
    auto root_path = fs::path_from_utf8(plan.source_root);
    if (!root_path) return fail(describe_io_error(root_path.error()));
    auto root = fs::open_folder(*root_path);
    if (!root) {
        if (fs::is_link_error(root.error())) return fail("Plugin installation paths cannot contain links or junctions.");
        return fail(describe_io_error(root.error()));
    }
    FolderChain staging(std::move(*root));
    auto file = open_staged_file(staging, *relative, owner);
    if (file) return std::move(*file);
    switch (file.error().kind) {
        case StagedFileError::Kind::NotRegular:
            return fail(describe_io_error(make_io_error(IoErrorKind::InvalidInput, std::string(fs::kNotRegularFileText))));
        case StagedFileError::Kind::ForeignOwner:
            return fail(std::string(kForeignStagedFile) + item.relative_path);
        case StagedFileError::Kind::Io:
            if (fs::is_link_error(file.error().error)) return fail("Plugin installation paths cannot contain links or junctions.");
            return fail(describe_io_error(file.error().error));
    }
    // The cases above return for the kinds they list; this line gives any other value an error
    // too, so control cannot run off the end.
    return fail(describe_io_error(file.error().error));
}

// The destination hashed whole and its source compared with it, both read to their ends, so
// that a read failure of either is reported whatever the bytes before it held.
Result<VerificationItem> verify_item(const InstallationPlan& plan, const CopyPlanItem& item,
                                     const std::optional<fs::Owner>& owner) {
    VerificationItem result;
    result.relative_path = item.relative_path;
    auto destination_path = fs::path_from_utf8(item.destination_path);
    if (!destination_path) return fail(describe_io_error(destination_path.error()));
    const fs::Path& destination = *destination_path;
    // Only a regular file can be verified: a link there, even to an identical file, is
    // not what was installed, and counts as missing.
    auto info = fs::symlink_status(destination);
    // NotFound goes on to the next line and counts as missing. Any other failure, such as denied
    // access, says nothing about whether the file is there and is reported as an error.
    if (!info && info.error().kind != IoErrorKind::NotFound) return fail(describe_io_error(info.error()));
    if (!info || !info->is_regular()) return result;

    auto installed = fs::open_read(destination);
    if (!installed) return fail(describe_io_error(installed.error()));
    auto staged = open_source(plan, item, owner);
    if (!staged) return fail(staged.error());

    Sha256 hasher;
    std::vector<std::byte> installed_block(kVerifyBlock);
    std::vector<std::byte> staged_block(kVerifyBlock);
    std::uint64_t size = 0;
    bool same = true;
    bool installed_done = false;
    bool staged_done = false;
    // A block that comes back short marks the end of its file. A file of 200,000 bytes gives
    // 131,072 and then 68,928 and is done; one of exactly 131,072 needs a second read that gives
    // 0.
    while (!installed_done || !staged_done) {
        std::size_t n = 0;
        if (!installed_done) {
            auto got = installed->read_full(installed_block);
            if (!got) return fail(describe_io_error(got.error()));
            n = *got;
            installed_done = n < installed_block.size();
            hasher.update(std::span<const std::byte>(installed_block.data(), n));
            size += n;
        }
        std::size_t m = 0;
        if (!staged_done) {
            auto got = staged->read_full(staged_block);
            if (!got) return fail(describe_io_error(got.error()));
            m = *got;
            staged_done = m < staged_block.size();
        }
        // A file that has ended leaves its count at 0, so unequal lengths show up here: 131,072
        // against 131,073 bytes gives n = 0 and m = 1 in the second round. Counts are compared
        // first, which keeps memcmp from looking at stale bytes of a shorter block.
        if (n != m || std::memcmp(installed_block.data(), staged_block.data(), n) != 0) same = false;
    }
    result.exists = true;
    result.size = size;
    result.matches_source = same;
    result.sha256 = hasher.finish_hex();
    return result;
}

Result<InstallationVerification> verify_all(const InstallationPlan& plan, const std::optional<fs::Owner>& owner) {
    // Each index writes just its own slot, so the workers need no lock and the results stay in
    // plan order whichever finishes first. The loop below dereferences every slot, so the parallel
    // call must have filled them all by the time it returns.
    std::vector<std::optional<Result<VerificationItem>>> results(plan.files.size());
    for_each_in_parallel(plan.files.size(), [&](std::size_t i) { results[i] = verify_item(plan, plan.files[i], owner); });
    InstallationVerification verification;
    // The first failure in plan order ends it, as if the files were verified one by one.
    for (auto& result : results) {
        if (!*result) return fail((*result).error());
        VerificationItem& item = **result;
        // A missing file is not counted as a mismatch as well.
        if (!item.exists) verification.missing_count += 1;
        else if (!item.matches_source) verification.mismatched_count += 1;
        verification.items.push_back(std::move(item));
    }
    // Missing files outrank differing ones: one missing and three mismatched give "missing-files".
    // A plan without files gives "verified" with no items.
    verification.status = verification.missing_count > 0      ? "missing-files"
                          : verification.mismatched_count > 0 ? "content-mismatch"
                                                              : "verified";
    return verification;
}

}  // namespace

Result<HexDigest> hash_file_sha256_hex(const fs::Path& path) {
    Sha256 hasher;
    std::array<std::byte, 8192> buffer;
    auto size = hash_file_into(path, hasher, buffer);
    if (!size) return fail(describe_io_error(size.error()));
    return HexDigest{*size, hasher.finish_hex()};
}

Result<InstallationVerification> verify_installed_files(const InstallationPlan& plan) {
    return verify_all(plan, std::nullopt);
}

Result<InstallationVerification> verify_installed_files(const InstallationPlan& plan, const fs::Owner& staged_owner) {
    return verify_all(plan, staged_owner);
}

}  // namespace kb
