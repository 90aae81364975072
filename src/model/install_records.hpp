#pragma once
// The outcome of one executed install plan, and the installation history's record of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kb {

struct InstallExecution {
    std::string transaction_id;  // 64 lower-case hexadecimal characters
    std::vector<std::string> copied;
    std::vector<std::string> skipped;
    std::vector<std::string> backed_up;
    std::string status;  // "completed"

    bool operator==(const InstallExecution&) const = default;
};

struct InstallationRecord {
    std::string transaction_id;
    std::optional<std::string> plugin_id;
    std::optional<std::string> plugin_name;
    std::uint64_t created_at = 0;  // seconds since 1970-01-01 UTC
    std::string destination_root;
    std::vector<std::string> copied;
    std::vector<std::string> skipped;
    std::vector<std::string> backed_up;
    std::string conflict_policy;  // "skip" or "backup"
    std::string status;           // "completed" or "undone"

    bool operator==(const InstallationRecord&) const = default;
};

}  // namespace kb
