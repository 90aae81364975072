/*
 * Decides on Windows whether names and paths mean the same item. Names are compared through an
 * upper-cased key. Paths are compared as text first, and only when that fails but their last names
 * agree does fs::status give the device and inode to compare. The other functions judge or rewrite
 * path forms and names by text alone.
 */
#include "platform/name_rules.hpp"

#include <windows.h>

#include "platform/fs.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_path.hpp"

namespace kb::fs {

namespace {

using UpcaseChar = WCHAR(WINAPI*)(WCHAR);

// The table NTFS and CompareStringOrdinal take case from: one unit to one unit, the simple
// upper-case mapping.
UpcaseChar file_system_upcase() {
    // Looked up once, at the first call. It stays null if the export is not found, so the caller
    // has to test it.
    static const UpcaseChar upcase = reinterpret_cast<UpcaseChar>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar")));
    return upcase;
}

}  // namespace

std::string name_key(std::string_view text) {
    auto wide = win32::wide_from_exact_utf8(text);
    UpcaseChar upcase = file_system_upcase();
    // Without the table, or for text that does not convert, the key is the text itself, and letter
    // case then counts.
    if (!wide || !upcase) return std::string(text);
    for (wchar_t& unit : *wide) unit = upcase(unit);
    return win32::exact_utf8_from_wide(*wide);
}

namespace {

std::string exact_text(const Path& path) { return win32::exact_utf8_from_wide(path.native()); }

std::string_view last_name(std::string_view path) {
    auto parts = windows_path::components(path);
    // Empty when the path ends in a root or a prefix; both callers take that as no match.
    if (parts.empty() || parts.back().kind != windows_path::ComponentKind::Normal) return {};
    return parts.back().text;
}

bool same_identity(const Path& a, const Path& b) {
    auto ia = fs::status(a);
    auto ib = fs::status(b);
    // A failed status on either side gives false. The device is compared too, since file ids are
    // unique only within one volume.
    return ia && ib && ia->device == ib->device && ia->inode == ib->inode;
}

}  // namespace

bool same_file(std::string_view a, std::string_view b) {
    if (same_path_text(a, b)) return true;
    // Files are looked at only when their own names agree: a caller compares one path with
    // many, and another spelling of the folders (a short name, a link, a share) is what this
    // catches.
    std::string_view name_a = last_name(a);
    if (name_a.empty() || !same_name(name_a, last_name(b))) return false;
    auto pa = path_from_utf8(a);
    auto pb = path_from_utf8(b);
    return pa && pb && same_identity(*pa, *pb);
}

bool same_native_file(const Path& a, const Path& b) {
    if (a.native() == b.native()) return true;
    const std::string ta = exact_text(a);
    const std::string tb = exact_text(b);
    if (same_path_text(ta, tb)) return true;
    std::string_view name_a = last_name(ta);
    return !name_a.empty() && same_name(name_a, last_name(tb)) && same_identity(a, b);
}

bool is_absolute_with_name(const Path& path) {
    const std::string text = exact_text(path);
    auto prefix = windows_path::parse_prefix(text);
    // has_root refuses C:x, which has a prefix but is relative to the current folder of that
    // drive.
    if (!prefix || !windows_path::has_root(text) || prefix->kind == windows_path::PrefixKind::DeviceNs) return false;
    auto parts = windows_path::components(text);
    return !parts.empty() && parts.back().kind == windows_path::ComponentKind::Normal;
}

Path plain_form(const Path& path) {
    const std::wstring& text = path.native();
    // The long prefix is 8 units, so \\?\UNC\server\share\x becomes \\server\share\x.
    if (text.starts_with(L"\\\\?\\UNC\\")) return Path(L"\\\\" + text.substr(8));
    // In \\?\C:\x the letter is unit 4 and the colon unit 5; dropping 4 units leaves C:\x. Long
    // forms without a drive letter come back unchanged.
    const bool drive = text.size() >= 6 && text.starts_with(L"\\\\?\\") && text[5] == L':' &&
                       ((text[4] >= L'A' && text[4] <= L'Z') || (text[4] >= L'a' && text[4] <= L'z'));
    return drive ? Path(text.substr(4)) : path;
}

bool is_misread_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.back() == '.' || name.back() == ' ') return true;
    auto wide = win32::wide_from_exact_utf8(name);
    return wide && windows_path::is_reserved_device_name(*wide);
}

std::string name_as_kept(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    // "a. ." gives "a"; a name of dots and spaces alone gives an empty one.
    return std::string(name);
}

}  // namespace kb::fs
