#pragma once
// An install's copy plan and the file-by-file verification of its result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kb {

struct CopyPlanItem {
    std::string relative_path;  // "/" between folders
    std::string source_path;
    std::string destination_path;
    bool conflict = false;

    bool operator==(const CopyPlanItem&) const = default;
};

struct InstallationPlan {
    std::string source_root;
    std::string destination_root;
    std::vector<CopyPlanItem> files;
    std::uint64_t conflict_count = 0;
    std::string status;  // "conflicts-require-review" or "ready-for-confirmation"

    bool operator==(const InstallationPlan&) const = default;
};

struct VerificationItem {
    std::string relative_path;
    bool exists = false;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;  // none when the file does not exist
    bool matches_source = false;

    bool operator==(const VerificationItem&) const = default;
};

struct InstallationVerification {
    std::vector<VerificationItem> items;
    std::uint64_t missing_count = 0;
    std::uint64_t mismatched_count = 0;
    std::string status;  // "verified", "content-mismatch" or "missing-files"

    bool operator==(const InstallationVerification&) const = default;
};

}  // namespace kb
