#include "support/temp_dir.hpp"

#include "platform/fs.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.hpp"
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kb::test {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& text) {
    auto converted = win32::wide_from_utf8(text);
    if (!converted) throw std::runtime_error("not UTF-8: " + text);
    return *converted;
}

}  // namespace
#endif

void set_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    // The C runtime's copy and the system's block both; only the system's can hold an empty value.
    ::_wputenv_s(wide(name).c_str(), wide(value).c_str());
    ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_variable(const std::string& name) {
#ifdef _WIN32
    // An empty value removes the variable from the C runtime's copy.
    ::_wputenv_s(wide(name).c_str(), L"");
    ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
    ::unsetenv(name.c_str());
#endif
}

std::string text_of(const std::filesystem::path& path) {
    // UTF-8 on Windows too, where string() speaks the narrow code page; the bytes as they are elsewhere.
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string missing_file_text() {
    TempDir dir;
    auto opened = fs::open_read(dir / "missing");
    if (opened) throw std::runtime_error("a file appeared in a new folder");
    return io_error_text(opened.error());
}

TempDir::TempDir() {
    // A new folder of a random name, as mkdtemp makes one, on every system.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "kb-test-";
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        auto candidate = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(candidate)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("could not read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(text_of(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
constexpr const char* kVars[4] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"};
}

ScopedUserFolders::ScopedUserFolders(const std::filesystem::path& root) {
    for (int i = 0; i < 4; ++i) {
        if (const char* v = std::getenv(kVars[i])) {
            had_[i] = true;
            saved_[i] = v;
        }
    }
    set_variable("HOME", root.string());
    set_variable("XDG_DATA_HOME", (root / "appdata").string());
    set_variable("XDG_CONFIG_HOME", (root / "config").string());
    set_variable("XDG_DOCUMENTS_DIR", (root / "Documents").string());
}

ScopedUserFolders::~ScopedUserFolders() {
    for (int i = 0; i < 4; ++i) {
        if (had_[i]) set_variable(kVars[i], saved_[i]);
        else unset_variable(kVars[i]);
    }
}

}  // namespace kb::test
