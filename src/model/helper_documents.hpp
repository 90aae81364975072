#pragma once
// Records of the elevated helper that also travel as command arguments: install operations with
// their targets, the per-target result item, and the tagged removal.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/install_plan.hpp"
#include "model/install_records.hpp"

namespace kb {

struct HelperInstallTarget {
    std::string format;  // "VST2", "VST3" or "CLAP"
    std::string sourceRoot;
    std::string destinationRoot;
    std::vector<std::string> relativeFiles;

    bool operator==(const HelperInstallTarget&) const = default;
};

struct HelperInstallOperation {
    std::string operationId;
    std::string pluginId;
    std::string pluginName;
    std::string conflictPolicy;  // "skip" or "backup"
    std::vector<HelperInstallTarget> targets;

    bool operator==(const HelperInstallOperation&) const = default;
};

struct HelperInstallResultItem {
    std::string operationId;
    std::string pluginId;
    std::string format;
    InstallExecution execution;
    InstallationVerification verification;

    bool operator==(const HelperInstallResultItem&) const = default;
};

// The kinds of HelperRemoval, tagged in JSON by "kind": "undo", "uninstall", "folderChange".
struct UndoRemoval {
    std::string transactionId;
    std::string restoreSha256;

    bool operator==(const UndoRemoval&) const = default;
};

struct UninstallRemoval {
    std::vector<std::string> paths;

    bool operator==(const UninstallRemoval&) const = default;
};

struct FolderChangeRemoval {
    std::string planId;
    // SHA-256 of the plan as its preview saved it. The page passes it from the preview; the
    // request always carries it, so the helper applies that plan and no other.
    std::optional<std::string> planSha256;

    bool operator==(const FolderChangeRemoval&) const = default;
};

using HelperRemoval = std::variant<UndoRemoval, UninstallRemoval, FolderChangeRemoval>;

// The content of a request file: installs or one removal, signed with the session's secret.
struct ElevatedHelperRequest {
    std::uint8_t schemaVersion = 1;
    std::string sessionId;
    std::string requestId;
    std::uint64_t createdAt = 0;  // Unix seconds
    std::string authTag;
    std::vector<HelperInstallOperation> operations;
    std::optional<HelperRemoval> removal;  // left out of the file when absent

    bool operator==(const ElevatedHelperRequest&) const = default;
};

// The content of a result file and the answer of read_elevated_install_result.
struct ElevatedHelperResult {
    std::uint8_t schemaVersion = 1;
    std::string requestId;
    std::string status;  // "completed", "needs-attention" or "failed"
    std::vector<HelperInstallResultItem> items;
    std::optional<std::string> error;  // written as null when absent

    bool operator==(const ElevatedHelperResult&) const = default;
};

// What a submission answers; the page polls with it. Never stored.
struct ElevatedRequestTicket {
    std::string sessionId;
    std::string requestId;

    bool operator==(const ElevatedRequestTicket&) const = default;
};

}  // namespace kb
