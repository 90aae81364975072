#pragma once
// An app-data folder with an extracted package in staging and a plug-in folder beside it,
// for the install transaction's tests.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kb::test {

// Files of a package: relative path and bytes.
using PackageFiles = std::vector<std::pair<std::string, std::string>>;

class InstallFixture {
public:
    explicit InstallFixture(const PackageFiles& package_files = {});

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path app_data() const { return dir_ / "app-data"; }
    std::filesystem::path extracted() const { return app_data() / "staging" / "extracted"; }
    std::filesystem::path package() const { return extracted() / "pkg-1"; }
    std::filesystem::path destination() const { return dir_ / "plugins" / "VST3"; }

    // Adds a file to the package (or anywhere, given a full path).
    void add_package_file(const std::string& relative, const std::string& bytes);
    std::vector<std::string> package_files() const;

    // Every regular file below `folder` with its bytes, by path relative to it.
    static std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

private:
    TempDir dir_;
    std::vector<std::string> files_;
};

}  // namespace kb::test
