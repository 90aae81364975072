/*
 * Turns names from ZIP entries into relative paths that may be written below a folder, and into
 * keys and classifications for comparing them. normalize_archive_path cleans a name or refuses it,
 * and safe_zip_entry_path puts the symbolic link test in front of it. The two keys serve
 * comparison only, since they lose letter case, and the disk key is built from the archive key.
 * The VST3 and metadata tests split at `/` alone, so they expect names whose backslashes are
 * already turned. No state is kept between calls.
 */
#include "archive/archive_paths.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/name_rules.hpp"
#include "platform/windows_path.hpp"

namespace kb::archive {

namespace {

// Calls `visit` with each text between `/`, empty ones included, until it returns false.
template <class Visit>
void for_each_component(std::string_view path, Visit visit) {
    // The text after the last `/` is visited too, so `a//b/` gives `a`, an empty text, `b` and an
    // empty text, and an empty path gives one empty text.
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (!visit(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) return;
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

// Independent of the locale. Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded: the second argument must already be lower case, or an equal name is
// reported as different.
bool equals_ignoring_case(std::string_view text, std::string_view lower_text) {
    if (text.size() != lower_text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != lower_text[i]) return false;
    return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view lower_suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= lower_suffix.size() &&
           equals_ignoring_case(text.substr(text.size() - lower_suffix.size()), lower_suffix);
}

// Control characters U+0000-U+001F and U+007F-U+009F (the latter as UTF-8 C2 80 to C2 9F),
// and the characters Windows reserves in names.
bool has_forbidden_character(std::string_view component) {
    for (std::size_t i = 0; i < component.size(); ++i) {
        auto c = static_cast<unsigned char>(component[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // Bytes 0x80 to 0x9F are also ordinary continuation bytes of other characters, so they
        // count as controls only straight after C2: C2 85 is refused, C3 85 is not.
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

}  // namespace

std::optional<std::string> normalize_archive_path(std::string_view name, bool is_directory) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // A prefix (drive, share, device) or a root leads outside the folder. Climbing out with
    // `..` needs no test of its own: every `..` component is refused below.
    if (windows_path::parse_prefix(name) || windows_path::has_root(name)) return std::nullopt;
    // The prefix and root tests above see the name as written. From here on both separators count
    // as one, so `a\..\b` is split and refused like `a/../b`.
    std::string slashed(name);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    if (slashed.starts_with('/')) return std::nullopt;
    std::string out;
    bool safe = true;
    for_each_component(slashed, [&](std::string_view component) {
        if (component.empty() || component == ".") return true;
        if (component == ".." || component.back() == ' ' || component.back() == '.' ||
            has_forbidden_character(component) || windows_path::is_reserved_device_name(component)) {
            // `out` may already hold accepted components, as it holds `a` for `a/../b`, so the
            // refusal needs its own flag.
            safe = false;
            return false;
        }
        if (!out.empty()) out += '/';
        out += component;
        return true;
    });
    if (!safe || (out.empty() && !is_directory)) return std::nullopt;
    return out;
}

std::optional<std::string> safe_zip_entry_path(const ZipEntry& entry) {
    if (entry.is_symlink()) return std::nullopt;
    return normalize_archive_path(entry.name, entry.is_directory());
}

std::string archive_path_key(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t start = 0;
    // Runs one step past the end so that the last component is flushed as if a separator followed
    // it: `A\.\B//c` gives `a/b/c`.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
        std::string_view component = path.substr(start, i - start);
        start = i + 1;
        if (component.empty() || component == ".") continue;
        if (!out.empty()) out += '/';
        for (char c : component) out += lower(c);
    }
    return out;
}

std::string archive_disk_key(std::string_view path) { return fs::name_key(archive_path_key(path)); }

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
        // Six characters means at least one before the five of `.vst3`, so a component named just
        // `.vst3` is passed over. The first match wins: `a.vst3/b.vst3` gives root `a.vst3` and
        // rest `b.vst3`.
        if (component.size() >= 6 && ends_with_ignoring_case(component, ".vst3")) {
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
    static constexpr std::array<std::string_view, 4> kArchitectures = {"x86-win", "x86_64-win", "arm64-win",
                                                                       "arm64ec-win"};
    // Counts the components visited after the root, three for
    // `My.vst3/Contents/x86_64-win/My.vst3`. An empty rest still gives one empty component, which
    // fails the first test.
    int index = 0;
    bool module = true;
    for_each_component(split->rest, [&](std::string_view part) {
        switch (index++) {
            case 0: module = equals_ignoring_case(part, "contents"); break;
            case 1:
                module = std::any_of(kArchitectures.begin(), kArchitectures.end(),
                                     [&](std::string_view arch) { return equals_ignoring_case(part, arch); });
                break;
            case 2: module = part.size() > 5 && ends_with_ignoring_case(part, ".vst3"); break;
            default: module = false; break;
        }
        return module;
    });
    // A rest that stops early, such as `Contents/x86_64-win`, passes each test but leaves the
    // index at 2; a fourth component clears `module`.
    if (!module || index != 3) return std::nullopt;
    return split->root;
}

bool is_archive_metadata_path(std::string_view path) {
    bool metadata = false;
    for_each_component(path, [&](std::string_view component) {
        metadata = equals_ignoring_case(component, "__macosx") || (component.size() >= 2 && component.starts_with("._"));
        return !metadata;
    });
    return metadata;
}

}  // namespace kb::archive
