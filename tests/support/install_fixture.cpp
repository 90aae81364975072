/*
 * Builds the package folder and its files on disk, and reads folder trees back as maps that tests
 * can compare.
 */
#include "support/install_fixture.hpp"

namespace kb::test {

InstallFixture::InstallFixture(const PackageFiles& package_files) {
    std::filesystem::create_directories(package());
    for (const auto& [relative, bytes] : package_files) add_package_file(relative, bytes);
}

// An absolute `relative` replaces the package folder, as path's operator/ does; the list keeps the
// name exactly as given.
void InstallFixture::add_package_file(const std::string& relative, const std::string& bytes) {
    write_file(package() / relative, bytes);
    files_.push_back(relative);
}

std::vector<std::string> InstallFixture::package_files() const { return files_; }

std::map<std::string, std::string> InstallFixture::snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // Folders are entered too, as "Synth.vst3/" with no bytes, so an empty folder left behind
        // shows up in a comparison. A missing folder gives an empty map.
        if (it->is_regular_file()) files[std::filesystem::relative(it->path(), folder).generic_string()] = read_file(it->path());
        else if (it->is_directory()) files[std::filesystem::relative(it->path(), folder).generic_string() + "/"] = "";
    }
    return files;
}

}  // namespace kb::test
