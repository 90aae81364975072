#include "platform/windows_path.hpp"

namespace kb::windows_path {

namespace {

constexpr std::string_view kVerbatim = "\\\\?\\";
constexpr std::string_view kVerbatimUnc = "UNC\\";

bool is_verbatim_separator(char c) { return c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with_drive(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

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
    return server.size() + (share.empty() ? 0 : 1 + share.size());
}

std::optional<Prefix> parse_verbatim(std::string_view path) {
    std::string_view rest = path.substr(kVerbatim.size());
    if (rest.starts_with(kVerbatimUnc)) {
        auto server = next_component(rest.substr(kVerbatimUnc.size()), true);
        auto share = next_component(server.rest, true);
        std::size_t length = kVerbatim.size() + kVerbatimUnc.size() + server_share_length(server.component, share.component);
        return Prefix{PrefixKind::VerbatimUnc, path.substr(0, length), server.component, share.component};
    }
    // Only an exact drive counts here: `\\?\C:x` is a verbatim name, not a drive.
    if (starts_with_drive(rest) && (rest.size() == 2 || is_verbatim_separator(rest[2])))
        return Prefix{PrefixKind::VerbatimDisk, path.substr(0, kVerbatim.size() + 2), rest.substr(0, 1), {}};
    auto name = next_component(rest, true);
    return Prefix{PrefixKind::Verbatim, path.substr(0, kVerbatim.size() + name.component.size()), name.component, {}};
}

struct Layout {
    std::optional<Prefix> prefix;
    std::string_view after_prefix;
    bool physical_root = false;
    bool has_root = false;
};

Layout layout_of(std::string_view path) {
    Layout layout;
    layout.prefix = parse_prefix(path);
    layout.after_prefix = path.substr(layout.prefix ? layout.prefix->text.size() : 0);
    // After a verbatim prefix the next character is `\` or nothing, so both separators may be tested.
    layout.physical_root = !layout.after_prefix.empty() && is_separator(layout.after_prefix[0]);
    layout.has_root = layout.physical_root || (layout.prefix && layout.prefix->has_implicit_root());
    return layout;
}

}  // namespace

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::optional<Prefix> parse_prefix(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // A verbatim path is taken literally: written with `/` it is no verbatim path.
        if (path.starts_with(kVerbatim)) return parse_verbatim(path);
        if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
            auto device = next_component(path.substr(4), false);
            return Prefix{PrefixKind::DeviceNs, path.substr(0, 4 + device.component.size()), device.component, {}};
        }
        auto server = next_component(path.substr(2), false);
        auto share = next_component(server.rest, false);
        if (server.component.empty() || share.component.empty()) return std::nullopt;
        std::size_t length = 2 + server_share_length(server.component, share.component);
        return Prefix{PrefixKind::Unc, path.substr(0, length), server.component, share.component};
    }
    if (starts_with_drive(path)) return Prefix{PrefixKind::Disk, path.substr(0, 2), path.substr(0, 1), {}};
    return std::nullopt;
}

bool has_root(std::string_view path) { return layout_of(path).has_root; }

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
        if (layout.prefix->has_implicit_root() && !verbatim) out.push_back(Component{ComponentKind::RootDir, {}});
    } else if (rest == "." || (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1]))) {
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
            out.push_back(Component{ComponentKind::Normal, name});
        }
        rest = piece.rest;
    }
    return out;
}

}  // namespace kb::windows_path
