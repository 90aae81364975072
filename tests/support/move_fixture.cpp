/*
 * Lays out an old plug-in folder holding both recorded installs and a loose file, an empty new
 * folder, package backups, and the settings files that tie them together. Tests read the settings
 * and folder trees back after an operation and compare them with the initial state.
 * add_bulk_install enlarges the same layout with many generated files.
 */
#include "support/move_fixture.hpp"

#include <algorithm>
#include <stdexcept>

#include "model/destination_profile_json.hpp"
#include "model/install_records_json.hpp"
#include "package_backups/package_backup_store.hpp"
#include "platform/sha256.hpp"
#include "support/zip_writer.hpp"
#include "transaction/install_history.hpp"

namespace kb::test {

namespace {

namespace stdfs = std::filesystem;

// The zip is staged under a name that starts with its own SHA-256 digest and goes through the real
// backup store. The staged file is removed afterwards, so staging holds no leftover package that a
// test might count.
void save_package(const stdfs::path& app_data, const std::string& plugin_id, const std::vector<ZipFixtureEntry>& entries) {
    std::string bytes = make_zip(entries);
    std::string digest = sha256_hex(bytes);
    auto staged = app_data / "staging" / (digest + "-package.zip");
    write_file(staged, bytes);
    if (auto saved = store_package_backup(app_data, plugin_id, plugin_id, digest, staged); !saved)
        throw std::runtime_error(saved.error());
    stdfs::remove(staged);
}

// Every record is a completed install with the "skip" policy; the caller decides the rest.
InstallationRecord record_of(std::string id, std::string plugin_id, std::string name, const stdfs::path& root,
                             std::vector<std::string> copied, std::uint64_t created_at) {
    InstallationRecord record;
    record.transaction_id = std::move(id);
    record.plugin_id = std::move(plugin_id);
    record.plugin_name = std::move(name);
    record.created_at = created_at;
    record.destination_root = root.string();
    record.copied = std::move(copied);
    record.conflict_policy = "skip";
    record.status = "completed";
    return record;
}

}  // namespace

// The constructor repeats these bytes in the zips it backs up, so a change here must be made there
// too, or the installed files no longer match their packages.
const std::map<std::string, std::string>& MoveFixture::managed_files() {
    static const std::map<std::string, std::string> files{
        {"Synth.vst3/Contents/x86_64-win/Synth.vst3", "synth module bytes"},
        {"Synth.vst3/Contents/Resources/presets.txt", "synth presets"},
        {"Delay.dll", "delay module bytes"},
    };
    return files;
}

// Written to the old folder but named in no history record and no backup, which is what sets it
// apart from the managed files.
const std::map<std::string, std::string>& MoveFixture::loose_files() {
    static const std::map<std::string, std::string> files{{"Loose.dll", "installed by hand"}};
    return files;
}

MoveFixture::MoveFixture() {
    stdfs::create_directories(app_data());
    stdfs::create_directories(new_folder());
    for (const auto& [relative, bytes] : managed_files()) write_file(old_folder() / relative, bytes);
    for (const auto& [relative, bytes] : loose_files()) write_file(old_folder() / relative, bytes);
    save_package(app_data(), "synth",
                 {zip_file("Synth.vst3/Contents/x86_64-win/Synth.vst3", "synth module bytes", 8),
                  zip_file("Synth.vst3/Contents/Resources/presets.txt", "synth presets")});
    save_package(app_data(), "delay", {zip_file("Delay.dll", "delay module bytes")});
    // The first profile points at the old folder. The CLAP folder is only named here, not created.
    initial_.profiles = {
        DestinationProfile{"vst3-main", "VST3", "Vst3", old_folder().string(), true, true},
        DestinationProfile{"clap-main", "CLAP", "Clap", (dir_ / "plugins" / "CLAP").string(), true, true},
    };
    // Newest first: 1700000200 stands before 1700000100. One of Synth's paths uses backslashes and
    // the other slashes, so code that matches records to files has to accept both separators.
    initial_.history = {
        record_of(std::string(64, 'b'), "delay", "Delay", old_folder(), {"Delay.dll"}, 1700000200),
        record_of(std::string(64, 'a'), "synth", "Synth", old_folder(),
                  {"Synth.vst3\\Contents\\x86_64-win\\Synth.vst3", "Synth.vst3/Contents/Resources/presets.txt"}, 1700000100),
    };
    write_settings(initial_);
}

// Parsed from disk on each call, so a test sees what an operation saved and not what the fixture
// remembers. Either file failing to parse throws.
State MoveFixture::settings() const {
    State state;
    auto profiles = parse_destination_profiles_bytes(read_file(app_data() / "destinations.json"));
    auto history = parse_install_history(read_file(app_data() / "install-history.json"));
    if (!profiles || !history) throw std::runtime_error("unreadable settings");
    state.profiles = *profiles;
    state.history = *history;
    return state;
}

void MoveFixture::write_settings(const State& state) const {
    write_file(app_data() / "destinations.json", serialize_destination_profiles_pretty(state.profiles));
    write_file(app_data() / "install-history.json", serialize_install_history_pretty(state.history));
}

std::map<std::string, std::string> MoveFixture::files_below(const stdfs::path& folder) {
    std::map<std::string, std::string> files;
    if (!stdfs::exists(folder)) return files;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        // Empty folders leave no trace in this map; folders_below is there to find them.
        if (entry.is_regular_file()) files[stdfs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
    }
    return files;
}

std::vector<std::string> MoveFixture::folders_below(const stdfs::path& folder) {
    std::vector<std::string> folders;
    if (!stdfs::exists(folder)) return folders;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        if (entry.is_directory()) folders.push_back(stdfs::relative(entry.path(), folder).generic_string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make comparisons
    // repeatable.
    std::sort(folders.begin(), folders.end());
    return folders;
}

void add_bulk_install(const MoveFixture& fixture, const std::string& plugin_id, std::size_t count, std::size_t size) {
    std::vector<ZipFixtureEntry> entries;
    std::vector<std::string> copied;
    for (std::size_t i = 0; i < count; ++i) {
        // At most 100 files share a folder: file 250 goes to part-2/file-250.bin.
        std::string relative = plugin_id + "/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin";
        std::string bytes(size, '\0');
        // Every 64th byte gets a value that depends on the file and the position: for i = 2 and j
        // = 128 it is (262 + 2) & 0xFF = 8. The others stay zero.
        for (std::size_t j = 0; j < size; j += 64) bytes[j] = static_cast<char>((i * 131 + j / 64) & 0xFF);
        // The pattern repeats after 256 files, so the path is written over the start to tell files
        // apart. The minimum keeps the length at `size`: with 10 bytes only the path's first 10
        // characters fit, and 0 leaves the file empty.
        bytes.replace(0, std::min(size, relative.size()), relative.substr(0, std::min(size, relative.size())));
        write_file(fixture.old_folder() / relative, bytes);
        entries.push_back(zip_file(relative, bytes));
        copied.push_back(relative);
    }
    save_package(fixture.app_data(), plugin_id, entries);
    // The settings are read back and extended, so earlier bulk installs stay in the history.
    State state = fixture.settings();
    // Put in front because its time, 1700000300, is later than those of the constructor's records.
    // The digest of the plug-in id gives a 64-character transaction id, so each call needs a
    // different plugin_id to keep ids unique.
    state.history.insert(state.history.begin(),
                         record_of(sha256_hex(plugin_id), plugin_id, plugin_id, fixture.old_folder(), copied, 1700000300));
    fixture.write_settings(state);
}

}  // namespace kb::test
