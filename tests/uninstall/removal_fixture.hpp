#pragma once
// An app-data folder with an installation history, a plug-in folder with installed files and
// saved restore packages, for the undo and managed-removal tests.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "model/install_records.hpp"
#include "platform/fs.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kb::test {

inline const std::string kMismatch =
    "An installed file no longer matches the verified restore package. It may belong to another version or product; "
    "no files were removed.";

class RemovalFixture {
public:
    RemovalFixture();

    std::filesystem::path app_data() const { return dir_ / "app-data"; }
    std::filesystem::path plugins() const { return dir_ / "plugins"; }
    std::filesystem::path history() const { return app_data() / "install-history.json"; }
    const std::filesystem::path& root() const { return dir_.path(); }

    // Writes installed files below the plug-in folder.
    void install_files(const std::vector<std::pair<std::string, std::string>>& files) const;

    // A completed record of `plugin_id` in the plug-in folder.
    InstallationRecord record(std::string transaction_id, std::vector<std::string> copied,
                              std::string plugin_id = "synth") const;
    void write_history(const std::vector<InstallationRecord>& records) const;
    std::vector<InstallationRecord> read_history() const;

    // Saves a ZIP of `entries` as a package backup of `plugin_id`; returns its digest.
    std::string save_package(const std::vector<ZipFixtureEntry>& entries, const std::string& plugin_id = "synth") const;

private:
    TempDir dir_;
};

}  // namespace kb::test
