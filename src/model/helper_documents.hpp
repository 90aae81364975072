#pragma once
// Records of the elevated helper that also travel as command arguments: install operations with
// their targets, the per-target result item, and the tagged removal.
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

    bool operator==(const FolderChangeRemoval&) const = default;
};

using HelperRemoval = std::variant<UndoRemoval, UninstallRemoval, FolderChangeRemoval>;

}  // namespace kb
