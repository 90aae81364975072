#pragma once
// A user home with an app-data folder, a connected VST3 folder holding two managed installs
// (a bundle and a single file, each backed by a saved restore package) and one file no
// install recorded, and an empty new folder: the ground of the folder-change tests.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model/folder_change.hpp"
#include "support/temp_dir.hpp"

namespace kb::test {

class MoveFixture {
public:
    MoveFixture();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path app_data() const { return dir_ / "appdata" / "com.kestrelbloom.manager"; }
    std::filesystem::path old_folder() const { return dir_ / "plugins" / "VST3"; }
    std::filesystem::path new_folder() const { return dir_ / "moved" / "VST3"; }

    // The managed files by path below the old folder, and the one unrecorded file.
    static const std::map<std::string, std::string>& managed_files();
    static const std::map<std::string, std::string>& loose_files();

    State settings() const;
    void write_settings(const State& state) const;
    const State& initial_settings() const { return initial_; }

    // Every file below a folder with its bytes; and every folder below it.
    static std::map<std::string, std::string> files_below(const std::filesystem::path& folder);
    static std::vector<std::string> folders_below(const std::filesystem::path& folder);

private:
    TempDir dir_;
    ScopedUserFolders user_folders_{dir_.path()};
    State initial_;
};

// Adds many managed files of one plug-in (`count` files of `size` bytes) to the fixture's old
// folder, with their record and restore package; used by the benchmark too.
void add_bulk_install(const MoveFixture& fixture, const std::string& plugin_id, std::size_t count, std::size_t size);

}  // namespace kb::test
