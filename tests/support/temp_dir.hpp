#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
#ifdef _WIN32
    // Names in tests are UTF-8; a narrow name would be read in the code page on Windows.
    std::filesystem::path operator/(std::string_view name) const {
        return path_ / std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size()));
    }
#else
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
#endif

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted; none when the folder does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// This process's environment as UTF-8, on every system.
std::optional<std::string> get_variable(const std::string& name);
void set_variable(const std::string& name, const std::string& value);
void unset_variable(const std::string& name);

// Sets (or unsets) one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), saved_(get_variable(name_)) {
        set(value);
    }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) set_variable(name_, *value);
        else unset_variable(name_);
    }
    std::string name_;
    std::optional<std::string> saved_;
};

// A path as UTF-8 text for a test's expectations (on POSIX its bytes as they are).
std::string text_of(const std::filesystem::path& path);
// The path that UTF-8 text names; on Windows its "/" become the system's separator, so the path
// reads as the program's own answers write it.
std::filesystem::path path_of(std::string_view text);

// A file name that is not text, between ASCII `before` and `after`: a byte that is not UTF-8
// on POSIX, an unpaired surrogate on Windows.
std::filesystem::path name_that_is_no_text(std::string_view before, std::string_view after);

// The text the file layer gives a failure of the system: "{system message} (os error {code})",
// with the errno value `posix` on POSIX and the Windows error code `windows` on Windows (where
// the message is the system's own, in its language).
std::string os_error_text(int posix, unsigned long windows);

// Points the user's folders at `root` for the life of the object, through the variables the
// system names them by: HOME and the XDG folders on POSIX (app data in root/appdata, the
// configuration in root/config, Documents in root/Documents); on Windows APPDATA and the home
// folder (HOMEDRIVE, HOMEPATH), which the test run's Wine prefix takes the roaming app data and
// Documents from (scripts/windows-test.sh). Windows names only folders that exist: there the
// two are made. The user's registry, in the configuration folder on POSIX, is the system's on
// Windows: there the program's keys are removed at the start and at the end.
class ScopedUserFolders {
public:
    explicit ScopedUserFolders(const std::filesystem::path& root);
    ~ScopedUserFolders();
    ScopedUserFolders(const ScopedUserFolders&) = delete;
    ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Leaves the user without the app-data and Documents folders the system can name (the
// configuration stays), until the ScopedUserFolders in force ends.
void forget_user_folders();

}  // namespace kb::test
