/*
 * Splits Windows paths into prefix, root and components, recognises device names and rewrites full
 * native paths into the long form. For narrow text, parse_prefix finds the prefix, layout_of adds
 * the root, and has_root and components both build on that layout; the results are views into the
 * caller's text. long_path_form works on wide text with helpers of its own and returns a new
 * string, which is a plain copy of the input where a rewrite does not apply. The two sides meet in
 * is_reserved_device_name, whose UTF-8 overload widens the name and asks the wide one.
 */
#include "platform/windows_path.hpp"

#include <algorithm>
#include <utility>

namespace kb::windows_path {

namespace {

constexpr std::string_view kVerbatim = "\\\\?\\";
constexpr std::string_view kVerbatimUnc = "UNC\\";

bool is_verbatim_separator(char c) { return c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with_drive(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

// An empty rest does not tell `a` from `a\`. That is why a trailing separator makes no component.
struct Split {
    std::string_view component;
    std::string_view rest;  // after the separator; empty when there was none
};

// The text up to the first separator, and what follows that separator.
Split next_component(std::string_view text, bool verbatim) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (verbatim ? is_verbatim_separator(text[i]) : is_separator(text[i]))
            return Split{text.substr(0, i), text.substr(i + 1)};
    }
    return Split{text, {}};
}

// `server` and `share` joined by one separator, as they follow the prefix's opening.
std::size_t server_share_length(std::string_view server, std::string_view share) {
    // An empty share adds no separator to the length, so in `\\?\UNC\srv\` the prefix ends after
    // `srv` and the last `\` is left over as the written root.
    return server.size() + (share.empty() ? 0 : 1 + share.size());
}

// The path must already start with `\\?\`. The cases run from the narrowest to the widest: a
// share, an exact drive, then any other name, which may be empty.
std::optional<Prefix> parse_verbatim(std::string_view path) {
    std::string_view rest = path.substr(kVerbatim.size());
    if (rest.starts_with(kVerbatimUnc)) {
        auto server = next_component(rest.substr(kVerbatimUnc.size()), true);
        auto share = next_component(server.rest, true);
        // For `\\?\UNC\srv\pub\a` this is 4 + 4 + 7 = 15, which leaves `\a` after the prefix.
        std::size_t length = kVerbatim.size() + kVerbatimUnc.size() + server_share_length(server.component, share.component);
        return Prefix{PrefixKind::VerbatimUnc, path.substr(0, length), server.component, share.component};
    }
    // Only an exact drive counts here: `\\?\C:x` is a verbatim name, not a drive.
    if (starts_with_drive(rest) && (rest.size() == 2 || is_verbatim_separator(rest[2])))
        return Prefix{PrefixKind::VerbatimDisk, path.substr(0, kVerbatim.size() + 2), rest.substr(0, 1), {}};
    auto name = next_component(rest, true);
    return Prefix{PrefixKind::Verbatim, path.substr(0, kVerbatim.size() + name.component.size()), name.component, {}};
}

// physical_root means a separator is really there as the first character of after_prefix; has_root
// is also true when the prefix alone implies the root. components needs the difference to know
// whether there is a character to consume.
struct Layout {
    std::optional<Prefix> prefix;
    std::string_view after_prefix;
    bool physical_root = false;
    bool has_root = false;
};

Layout layout_of(std::string_view path) {
    Layout layout;
    layout.prefix = parse_prefix(path);
    // The prefix text always begins at the start of the path, so its size is also the offset of
    // what follows.
    layout.after_prefix = path.substr(layout.prefix ? layout.prefix->text.size() : 0);
    // After a verbatim prefix the next character is `\` or nothing, so both separators may be tested.
    layout.physical_root = !layout.after_prefix.empty() && is_separator(layout.after_prefix[0]);
    layout.has_root = layout.physical_root || (layout.prefix && layout.prefix->has_implicit_root());
    return layout;
}

}  // namespace

bool is_separator(char c) { return c == '\\' || c == '/'; }

namespace {

bool is_wide_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_wide_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Folds only a to z, so the result does not depend on the locale.
bool ascii_iequals(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// The text up to the next separator, and the rest after it (or none when there is none).
std::pair<std::wstring_view, std::optional<std::wstring_view>> next_wide(std::wstring_view text) {
    // Unlike Split, the optional tells `server` (none) from `server\` (an empty rest).
    for (std::size_t i = 0; i < text.size(); ++i)
        if (is_wide_separator(text[i])) return {text.substr(0, i), text.substr(i + 1)};
    return {text, std::nullopt};
}

}  // namespace

bool is_reserved_device_name(std::wstring_view name) {
    // The cut at the first dot comes before the trimming of spaces, so `CON .txt` becomes `CON `
    // and then `CON`. Without a dot, find gives npos and min keeps the whole name.
    name = name.substr(0, std::min(name.find(L'.'), name.size()));
    while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
    for (std::wstring_view reserved : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (ascii_iequals(name, reserved)) return true;
    // What is left to match is three letters and one digit, so name[3] and the substrings below
    // are in range.
    if (name.size() != 4) return false;
    // COM1 to COM9 and LPT1 to LPT9, and the superscript digits the system counts as well.
    const wchar_t digit = name[3];
    const bool device_digit = (digit >= L'1' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
    return device_digit && (ascii_iequals(name.substr(0, 3), L"COM") || ascii_iequals(name.substr(0, 3), L"LPT"));
}

bool is_reserved_device_name(std::string_view name) {
    name = name.substr(0, std::min(name.find('.'), name.size()));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Every device name is ASCII but for the superscript digits, U+00B9, U+00B2 and U+00B3.
    std::wstring wide;
    for (std::size_t i = 0; i < name.size() && wide.size() <= 8; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            wide += static_cast<wchar_t>(c);
        } else if (c == 0xC2 && i + 1 < name.size()) {
            // After the lead C2 the second byte equals the code point: C2 B9 is U+00B9. No other
            // lead byte occurs in a device name, so those return false at once.
            wide += static_cast<wchar_t>(static_cast<unsigned char>(name[++i]));
        } else {
            return false;
        }
    }
    return is_reserved_device_name(std::wstring_view(wide));
}

// Works in three steps: choose the long opening, resolve the remaining names on a stack, then join
// them. `C:/a//b/../c` keeps a and c and becomes `\\?\C:\a\c`.
std::wstring long_path_form(std::wstring_view path) {
    std::wstring out;
    std::wstring_view rest;
    // The separator is required: `C:a` depends on the drive's current folder and goes back
    // unchanged.
    if (path.size() >= 3 && is_wide_ascii_letter(path[0]) && path[1] == L':' && is_wide_separator(path[2])) {
        out = L"\\\\?\\";
        out += path.substr(0, 2);
        rest = path.substr(3);
    } else if (path.size() >= 2 && is_wide_separator(path[0]) && is_wide_separator(path[1])) {
        auto [server, after_server] = next_wide(path.substr(2));
        // "\\?\" and "\\.\" open the long and the device forms; a share needs both names.
        if (server.empty() || server == L"?" || server == L"." || !after_server) return std::wstring(path);
        auto [share, after_share] = next_wide(*after_server);
        if (share.empty()) return std::wstring(path);
        out = L"\\\\?\\UNC\\";
        out += server;
        out += L'\\';
        out += share;
        rest = after_share.value_or(std::wstring_view());
    } else {
        return std::wstring(path);
    }

    // A stack of views into path, so path must stay untouched until the names are joined.
    std::vector<std::wstring_view> names;
    for (std::wstring_view left = rest; !left.empty();) {
        auto [name, after] = next_wide(left);
        left = after.value_or(std::wstring_view());
        if (name.empty() || name == L".") continue;
        if (name == L"..") {
            // At the root there is nothing to take away, so `C:\..\a` becomes `\\?\C:\a`.
            if (!names.empty()) names.pop_back();
            continue;
        }
        // Has to follow the tests for `.` and `..`, which end in a dot themselves. A name that a
        // later `..` would remove still sends the whole path back, as in `C:\a.\..\b`.
        if (name.back() == L'.' || name.back() == L' ' || is_reserved_device_name(name)) return std::wstring(path);
        names.push_back(name);
    }
    // Up to here out ends without a separator, so each name brings its own.
    for (std::wstring_view name : names) {
        out += L'\\';
        out += name;
    }
    // The root itself, or a trailing separator as written.
    if (names.empty() || is_wide_separator(path.back())) out += L'\\';
    return out;
}

std::optional<Prefix> parse_prefix(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // A verbatim path is taken literally: written with `/` it is no verbatim path.
        if (path.starts_with(kVerbatim)) return parse_verbatim(path);
        // Tested before the share form, which would otherwise read `\\.\COM1` as server `.` and
        // share `COM1`.
        if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
            auto device = next_component(path.substr(4), false);
            return Prefix{PrefixKind::DeviceNs, path.substr(0, 4 + device.component.size()), device.component, {}};
        }
        auto server = next_component(path.substr(2), false);
        auto share = next_component(server.rest, false);
        // Without both names there is no prefix, and layout_of then takes the first separator as a
        // plain root.
        if (server.component.empty() || share.component.empty()) return std::nullopt;
        std::size_t length = 2 + server_share_length(server.component, share.component);
        return Prefix{PrefixKind::Unc, path.substr(0, length), server.component, share.component};
    }
    if (starts_with_drive(path)) return Prefix{PrefixKind::Disk, path.substr(0, 2), path.substr(0, 1), {}};
    return std::nullopt;
}

bool has_root(std::string_view path) { return layout_of(path).has_root; }

// Emits the prefix and root first, then cuts the rest name by name. `C:\a\..\b` gives Prefix `C:`,
// RootDir `\`, Normal `a`, ParentDir and Normal `b`.
std::vector<Component> components(std::string_view path) {
    Layout layout = layout_of(path);
    bool verbatim = layout.prefix && layout.prefix->is_verbatim();
    std::string_view rest = layout.after_prefix;
    std::vector<Component> out;

    if (layout.prefix) out.push_back(Component{ComponentKind::Prefix, layout.prefix->text});
    if (layout.physical_root) {
        out.push_back(Component{ComponentKind::RootDir, rest.substr(0, 1)});
        rest.remove_prefix(1);
    } else if (layout.prefix) {
        // The implied root has no character in the path, so its text is empty and nothing is
        // removed from rest.
        if (layout.prefix->has_implicit_root() && !verbatim) out.push_back(Component{ComponentKind::RootDir, {}});
    } else if (rest == "." || (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1]))) {
        // Only the dot is removed; the separator after it yields an empty name, which the loop
        // skips.
        out.push_back(Component{ComponentKind::CurDir, rest.substr(0, 1)});
        rest.remove_prefix(1);
    }

    while (!rest.empty()) {
        Split piece = next_component(rest, verbatim);
        std::string_view name = piece.component;
        if (name == "..") {
            out.push_back(Component{ComponentKind::ParentDir, name});
        } else if (name == ".") {
            if (verbatim) out.push_back(Component{ComponentKind::CurDir, name});
        } else if (!name.empty()) {
            // Empty names come from repeated separators and are dropped, in verbatim paths too.
            out.push_back(Component{ComponentKind::Normal, name});
        }
        rest = piece.rest;
    }
    return out;
}

}  // namespace kb::windows_path
