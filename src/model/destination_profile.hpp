#pragma once
// The user's plug-in folders, and the pair of settings a folder change rewrites together.
#include <string>
#include <vector>

#include "model/install_records.hpp"

namespace kb {

struct DestinationProfile {
    std::string id;
    std::string name;
    std::string format;  // plain text: "Vst2", "Vst3", "Clap" or "Custom" in saved lists
    std::string path;    // plain text, not a path field: writing it cannot fail
    bool enabled = false;
    bool preferred_install = false;

    bool operator==(const DestinationProfile&) const = default;
};

struct State {
    std::vector<DestinationProfile> profiles;
    std::vector<InstallationRecord> history;

    bool operator==(const State&) const = default;
};

}  // namespace kb
