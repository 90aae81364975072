#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <filesystem>
#include <string>
#include <string_view>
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

// This process's environment, on every system.
void set_variable(const std::string& name, const std::string& value);
void unset_variable(const std::string& name);

// A path as UTF-8 text for a test's expectations (on POSIX its bytes as they are).
std::string text_of(const std::filesystem::path& path);

// The system's sentence for a file that does not exist, with its code, as the file seam gives
// it ("No such file or directory (os error 2)" here; the system's own text on Windows).
std::string missing_file_text();

// Points HOME and the XDG folders at `root` for the life of the object.
class ScopedUserFolders {
public:
    explicit ScopedUserFolders(const std::filesystem::path& root);
    ~ScopedUserFolders();

private:
    std::string saved_[4];
    bool had_[4] = {};
};

}  // namespace kb::test
