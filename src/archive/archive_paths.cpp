#include "archive/archive_paths.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/windows_path.hpp"

namespace kb::archive {

namespace {

std::vector<std::string_view> split_slash(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A Windows path whose prefix, root or `..` components lead outside the folder it is written below.
bool leaves_starting_folder(std::string_view name) {
    if (windows_path::parse_prefix(name) || windows_path::has_root(name)) return true;
    int depth = 0;
    for (const auto& component : windows_path::components(name)) {
        if (component.kind == windows_path::ComponentKind::ParentDir) {
            if (--depth < 0) return true;
        } else if (component.kind == windows_path::ComponentKind::Normal) {
            ++depth;
        }
    }
    return false;
}

// Control characters U+0000-U+001F and U+007F-U+009F (the latter as UTF-8 C2 80 to C2 9F),
// and the characters Windows reserves in names.
bool has_forbidden_character(std::string_view component) {
    for (std::size_t i = 0; i < component.size(); ++i) {
        auto c = static_cast<unsigned char>(component[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < component.size()) {
            auto next = static_cast<unsigned char>(component[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
        switch (c) {
            case '"': case '*': case ':': case '<': case '>': case '?': case '|': return true;
            default: break;
        }
    }
    return false;
}

bool ends_with_vst3(std::string_view component) { return ascii_lower(component).ends_with(".vst3"); }

}  // namespace

std::optional<std::string> normalize_archive_path(std::string_view name, bool is_directory) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (leaves_starting_folder(name)) return std::nullopt;
    std::string slashed(name);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    if (slashed.starts_with('/')) return std::nullopt;
    std::string out;
    for (std::string_view component : split_slash(slashed)) {
        if (component.empty() || component == ".") continue;
        if (component == "..") return std::nullopt;
        if (component.back() == ' ' || component.back() == '.') return std::nullopt;
        if (has_forbidden_character(component)) return std::nullopt;
        if (!out.empty()) out += '/';
        out += component;
    }
    if (out.empty() && !is_directory) return std::nullopt;
    return out;
}

std::optional<std::string> safe_zip_entry_path(const ZipEntry& entry) {
    if (entry.is_symlink()) return std::nullopt;
    return normalize_archive_path(entry.name, entry.is_directory());
}

std::string archive_path_key(std::string_view path) {
    std::string slashed(path);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    std::string out;
    for (std::string_view component : split_slash(slashed)) {
        if (component.empty() || component == ".") continue;
        if (!out.empty()) out += '/';
        out += component;
    }
    return ascii_lower(out);
}

std::optional<PluginFormat> archive_path_format(std::string_view path, bool is_directory) {
    std::string key = archive_path_key(path);
    if (!is_directory && key.ends_with(".dll")) return PluginFormat::Vst2;
    if (key.ends_with(".vst3")) return PluginFormat::Vst3;
    // A file inside a CLAP folder is part of that plug-in, not one of its own.
    if (key.ends_with(".clap") && (is_directory || key.find(".clap/") == std::string::npos)) return PluginFormat::Clap;
    return std::nullopt;
}

std::optional<Vst3BundleSplit> split_vst3_bundle_path(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view component = path.substr(start, end - start);
        if (component.size() >= 6 && ends_with_vst3(component)) {
            Vst3BundleSplit split;
            split.root = std::string(path.substr(0, end));
            if (slash != std::string_view::npos) split.rest = std::string(path.substr(slash + 1));
            return split;
        }
        if (slash == std::string_view::npos) return std::nullopt;
        start = slash + 1;
    }
}

std::optional<std::string> vst3_bundle_module_root(std::string_view path) {
    auto split = split_vst3_bundle_path(path);
    if (!split) return std::nullopt;
    auto parts = split_slash(split->rest);
    if (parts.size() != 3) return std::nullopt;
    static constexpr std::array<std::string_view, 4> kArchitectures = {"x86-win", "x86_64-win", "arm64-win",
                                                                       "arm64ec-win"};
    if (ascii_lower(parts[0]) != "contents") return std::nullopt;
    std::string architecture = ascii_lower(parts[1]);
    if (std::find(kArchitectures.begin(), kArchitectures.end(), architecture) == kArchitectures.end())
        return std::nullopt;
    if (parts[2].size() <= 5 || !ends_with_vst3(parts[2])) return std::nullopt;
    return split->root;
}

bool is_archive_metadata_path(std::string_view path) {
    for (std::string_view component : split_slash(path)) {
        if (ascii_lower(component) == "__macosx") return true;
        if (component.size() >= 2 && component.starts_with("._")) return true;
    }
    return false;
}

}  // namespace kb::archive
