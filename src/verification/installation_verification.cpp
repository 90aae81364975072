#include "verification/installation_verification.hpp"

#include <array>

#include "model/errors.hpp"
#include "platform/sha256.hpp"

namespace kb {

Result<HexDigest> hash_file_sha256_hex(const fs::Path& path) {
    Sha256 hasher;
    std::array<std::byte, 8192> buffer;
    auto size = hash_file_into(path, hasher, buffer);
    if (!size) return fail(describe_io_error(size.error()));
    return HexDigest{*size, hasher.finish_hex()};
}

Result<InstallationVerification> verify_installed_files(const InstallationPlan& plan) {
    InstallationVerification verification;
    for (const CopyPlanItem& item : plan.files) {
        VerificationItem result;
        result.relative_path = item.relative_path;
        fs::Path destination(item.destination_path);
        // Only a regular file can be verified: a link there, even to an identical file, is
        // not what was installed, and counts as missing.
        auto info = fs::symlink_status(destination);
        if (!info && info.error().kind != IoErrorKind::NotFound) return fail(describe_io_error(info.error()));
        if (info && info->is_regular()) {
            auto installed = hash_file_sha256_hex(destination);
            if (!installed) return fail(installed.error());
            auto staged = hash_file_sha256_hex(fs::Path(item.source_path));
            if (!staged) return fail(staged.error());
            result.exists = true;
            result.size = installed->size;
            result.matches_source = installed->size == staged->size && installed->sha256 == staged->sha256;
            result.sha256 = std::move(installed->sha256);
        }
        if (!result.exists) verification.missing_count += 1;
        else if (!result.matches_source) verification.mismatched_count += 1;
        verification.items.push_back(std::move(result));
    }
    verification.status = verification.missing_count > 0      ? "missing-files"
                          : verification.mismatched_count > 0 ? "content-mismatch"
                                                              : "verified";
    return verification;
}

}  // namespace kb
