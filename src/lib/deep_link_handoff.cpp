#include "lib/deep_link_handoff.hpp"

#include <string>
#include <vector>

namespace kb {

namespace {

constexpr std::string_view kSetupPrefix = "Kestrelbloom-Setup--";
constexpr std::string_view kCrusherLink = "kestrelbloom://plugin/illformed-dblue-crusher?action=install&crusher-setup=1";

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool all_lower_hex(std::string_view text) {
    for (char c : text)
        if (!is_lower_hex(c)) return false;
    return true;
}

// Removes one trailing duplicate-download counter such as " (2)".
std::string_view without_download_counter(std::string_view stem) {
    // Only the last " (" counts, so "a (1) (2)" loses " (2)" and keeps " (1)".
    auto open = stem.rfind(" (");
    if (open == std::string_view::npos) return stem;
    std::string_view counter = stem.substr(open + 2);
    // The counter still holds its closing bracket, "2)" for " (2)". Fewer than two characters
    // means there is no digit, so "name ()" stays whole.
    if (counter.size() < 2 || counter.back() != ')') return stem;
    for (char c : counter.substr(0, counter.size() - 1))
        if (c < '0' || c > '9') return stem;
    return stem.substr(0, open);
}

}  // namespace

// Takes the text after the dot, in either case, so "EXE" passes.
bool has_exe_extension(std::string_view three) {
    return three.size() == 3 && ascii_lower(three[0]) == 'e' && ascii_lower(three[1]) == 'x' && ascii_lower(three[2]) == 'e';
}

// One to 120 characters, the first a letter or digit; later hyphens may repeat or end the text.
// Nothing accepted here needs escaping in a link.
bool is_catalog_slug(std::string_view text) {
    if (text.empty() || text.size() > 120 || !is_lower_alnum(text[0])) return false;
    for (char c : text.substr(1))
        if (!is_lower_alnum(c) && c != '-') return false;
    return true;
}

// Expects slug~version~selection with exactly two tildes; a third one is refused.
bool is_comparison_selection(std::string_view text) {
    auto first = text.find('~');
    if (first == std::string_view::npos) return false;
    auto second = text.find('~', first + 1);
    if (second == std::string_view::npos || text.find('~', second + 1) != std::string_view::npos) return false;
    std::string_view slug = text.substr(0, first);
    std::string_view version = text.substr(first + 1, second - first - 1);
    std::string_view selection = text.substr(second + 1);
    // The version is 64 lowercase hex digits. The selection is one to seven pairs of them: "0a1f"
    // passes, "0a1" is odd and fails.
    return is_catalog_slug(slug) && version.size() == 64 && all_lower_hex(version) && selection.size() >= 2 &&
           selection.size() <= 14 && selection.size() % 2 == 0 && all_lower_hex(selection);
}

std::optional<std::string> build_installer_handoff_link(std::span<const std::string> arguments) {
    if (arguments.size() != 2 || arguments[0] != "--installer-filename") return std::nullopt;
    std::string_view file_name = arguments[1];

    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || !has_exe_extension(file_name.substr(dot + 1))) return std::nullopt;
    std::string_view stem = without_download_counter(file_name.substr(0, dot));

    if (stem == "Install DeepLoo Crusher" || stem == "Install dBlue Crusher") return std::string(kCrusherLink);
    if (!stem.starts_with(kSetupPrefix)) return std::nullopt;
    std::string_view rest = stem.substr(kSetupPrefix.size());
    // The first "--" ends the kind; later ones stay in the value, so "setup--a--b" gives the slug
    // "a--b".
    auto split = rest.find("--");
    if (split == std::string_view::npos) return std::nullopt;
    std::string_view kind = rest.substr(0, split);
    std::string_view value = rest.substr(split + 2);

    std::string_view action;
    if (kind == "setup" && is_catalog_slug(value)) action = "import";
    else if (kind == "plugin" && is_catalog_slug(value)) action = "install";
    else if (kind == "comparison" && is_comparison_selection(value)) action = "install";
    else return std::nullopt;
    return "kestrelbloom://" + std::string(kind) + "/" + std::string(value) + "?action=" + std::string(action);
}

std::optional<std::string> build_installer_handoff_link_from_process(const framework::AppHandle& app) {
    std::span<const std::string> arguments = app.process_arguments();
    // subspan(1) on an empty span is undefined, so this check has to come first.
    if (arguments.empty()) return std::nullopt;
    return build_installer_handoff_link(arguments.subspan(1));
}

Status setup_deep_link_handoff(const framework::AppHandle& app) {
    framework::DeepLink& deep_link = app.deep_link();
    const std::string scheme(framework::kDeepLinkScheme);
    auto registered = deep_link.is_registered(scheme);
    // A failed query counts as not registered, so registration is still tried.
    if (!registered || !*registered) {
        if (auto done = deep_link.register_all(); !done)
            return fail("Kestrelbloom could not register its kestrelbloom:// handoff. Reinstall the manager or contact support. "
                        "Details: " + done.error());
        // Success from register_all is not taken as proof: the scheme is queried again, and an
        // error or a "no" fails the hook.
        auto confirmed = deep_link.is_registered(scheme);
        if (!confirmed || !*confirmed)
            return fail("Kestrelbloom could not verify its kestrelbloom:// registration after installation.");
    }
    if (auto link = build_installer_handoff_link_from_process(app)) {
        // Laid out like a command line, with a program name first and the link second.
        const std::vector<std::string> command_line{"kestrelbloom", *link};
        deep_link.handle_cli_arguments(command_line);
    }
    return {};
}

}  // namespace kb
