/*
 * Gives tests private folders, file contents and environment variables, with names and values
 * passed as UTF-8 and converted to wide strings where Windows needs them. The environment helpers
 * are the base: ScopedUserFolders reads the old value of each variable through them, overwrites
 * it, and puts the old state back when it ends. The environment belongs to the whole process, so
 * scopes that overlap must end in the reverse order of their start for the first values to return.
 */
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

#include "platform/io_error.hpp"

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

std::optional<std::string> get_variable(const std::string& name) {
#ifdef _WIN32
    // 32,767 characters is the largest size Windows gives a variable, terminator included, so one
    // call is enough and no retry with a larger buffer is needed.
    std::wstring value(32767, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide(name).c_str(), value.data(), static_cast<DWORD>(value.size()));
    // A length of 0 means either a missing variable or one that is present and empty; the last
    // error, cleared before the call, tells the two apart.
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(length);
    return win32::lossy_utf8_from_wide(value);
#else
    const char* value = std::getenv(name.c_str());
    // Unset gives nullopt, while a variable set to nothing gives an empty string; restoring a
    // saved environment depends on the difference.
    if (!value) return std::nullopt;
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    return std::string(value);
#endif
}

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

std::filesystem::path path_of(std::string_view text) {
#ifdef _WIN32
    std::filesystem::path path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
    return path.make_preferred();
#else
    return std::filesystem::path(text);
#endif
}

std::filesystem::path name_that_is_no_text(std::string_view before, std::string_view after) {
#ifdef _WIN32
    // Widens each char by itself without decoding, which is right only for ASCII.
    std::wstring name(before.begin(), before.end());
    name += L'\xD800';
    name.append(after.begin(), after.end());
    return std::filesystem::path(name);
#else
    // The byte 0xFF occurs in no UTF-8 sequence, so the name stays undecodable whatever surrounds
    // it.
    return std::filesystem::path(std::string(before) + "\xff" + std::string(after));
#endif
}

std::string os_error_text(int posix, unsigned long windows) {
#ifdef _WIN32
    (void)posix;
    return io_error_text(win32::io_error_from_code(windows));
#else
    (void)windows;
    return io_error_text(io_error_from_errno(posix));
#endif
}

TempDir::TempDir() {
    // A new folder of a random name, as mkdtemp makes one, on every system.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "kb-test-";
        // sizeof counts the terminating null too: 37 - 1 leaves 36 letters, indexes 0 to 35, so
        // the null never gets into a name.
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        auto candidate = std::filesystem::temp_directory_path() / name;
        // Returns false for a folder that exists already, so a taken name leads to another attempt
        // and is never shared; other failures throw.
        if (std::filesystem::create_directory(candidate)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not make a temporary folder");
}

// The calls here take an error code, because an exception leaving a destructor would end the test
// program.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Removing an entry needs write permission on its folder, not on the entry, so only
        // folders are changed. This happens before the iterator moves on and descends into the
        // folder. Symlinks are left out because the change would follow them to their target,
        // which may lie outside this tree.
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
    // A stream that failed to open stays failed through the write, so this check covers opening as
    // well.
    if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("could not read " + path.string());
    std::ostringstream ss;
    // An empty file inserts no characters and sets the fail state of `ss`, but str() still returns
    // the empty string.
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(text_of(entry.path().filename()));
    // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The variables that name the user's folders, and what they name below `root`.
std::vector<std::pair<std::string, std::string>> user_folder_variables(const std::filesystem::path& root) {
#ifdef _WIN32
    // The home folder is split in two: a root of C:\t\x gives HOMEDRIVE "C:" and HOMEPATH "\t\x".
    return {
        {"APPDATA", text_of(root / "appdata")},
        {"HOMEDRIVE", text_of(root.root_name())},
        {"HOMEPATH", text_of(root.root_directory() / root.relative_path())},
    };
#else
    return {
        {"HOME", text_of(root)},
        {"XDG_DATA_HOME", text_of(root / "appdata")},
        {"XDG_CONFIG_HOME", text_of(root / "config")},
        {"XDG_DOCUMENTS_DIR", text_of(root / "Documents")},
    };
#endif
}

#ifdef _WIN32
// The program's keys in the user's registry, which POSIX keeps in the user's configuration folder.
void remove_program_keys() {
    // The results are ignored, so keys that do not exist are no error.
    for (const wchar_t* key : {L"Software\\Kestrelbloom", L"Software\\Classes\\kestrelbloom"}) {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, key);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, key);
    }
}
#endif

}  // namespace

ScopedUserFolders::ScopedUserFolders(const std::filesystem::path& root) {
#ifdef _WIN32
    std::filesystem::create_directories(root / "appdata");
    std::filesystem::create_directories(root / "Documents");
    remove_program_keys();
#endif
    for (const auto& [name, value] : user_folder_variables(root)) {
        // The old value must be read before the next line replaces it, or the destructor would
        // restore the override.
        saved_.emplace_back(name, get_variable(name));
        set_variable(name, value);
    }
}

ScopedUserFolders::~ScopedUserFolders() {
    for (const auto& [name, value] : saved_) {
        if (value) set_variable(name, *value);
        else unset_variable(name);
    }
#ifdef _WIN32
    remove_program_keys();
#endif
}

// Only the names matter here, so an empty root is passed. Nothing is saved: the values come back
// from what ScopedUserFolders stored earlier.
void forget_user_folders() {
    // The configuration (the registry's folder on POSIX) stays.
    for (const auto& [name, value] : user_folder_variables({}))
        if (name != "XDG_CONFIG_HOME") unset_variable(name);
}

}  // namespace kb::test
