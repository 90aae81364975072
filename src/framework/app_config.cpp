/*
 * Turns the JSON configuration text into an AppConfig, or into one sentence saying what is wrong
 * with it. The parser walks the document section by section through a Reader, whose problem text
 * is shared by its reading methods: once it is set, further reads give empty values, so the walk
 * needs no check after each key. Rules about the content, such as the version format and the
 * window labels, are tested after the reading, and only then does a problem become a failure. The
 * other functions work on a filled configuration: they render or extend the content security
 * policy and find a window by its label.
 */
#include "framework/app_config.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kb::framework {
namespace {

using Json = nlohmann::ordered_json;

// Builds the dotted name shown in messages: "app.security" and "csp" give "app.security.csp",
// while a key of the root, whose path is empty, stands alone.
std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Walks the configuration and remembers the first problem; later reads then do nothing.
class Reader {
public:
    // The readers that take a key start here, so the test of `problem` on entry is what makes them
    // do nothing after a failure. The pointer refers into the parsed document and is valid only as
    // long as that document. A key holding JSON null counts as present and is left to the caller's
    // type check.
    const Json* at(const Json& object, std::string_view path, std::string_view key) {
        if (!problem.empty()) return nullptr;
        if (!object.is_object()) {
            problem = "`" + std::string(path) + "` must be an object";
            return nullptr;
        }
        auto it = object.find(key);
        if (it == object.end()) {
            problem = "`" + join(path, key) + "` is missing";
            return nullptr;
        }
        return &*it;
    }

    const Json* object(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = at(parent, path, key);
        if (value && !value->is_object()) {
            problem = "`" + join(path, key) + "` must be an object";
            return nullptr;
        }
        return value;
    }

    std::string text(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = at(parent, path, key);
        if (!value) return {};
        // The type test has to come first, because get_ref throws when the value is not a string.
        if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
            problem = "`" + join(path, key) + "` must be a non-empty string";
            return {};
        }
        return value->get<std::string>();
    }

    std::uint32_t size(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = at(parent, path, key);
        if (!value) return 0;
        // Negative numbers and fractions, even 800.0, are not stored as unsigned and are refused.
        // The range is tested on 64 bits before the narrowing below, so 4294967297 is refused
        // instead of wrapping to 1. A result of 0 therefore always means failure.
        if (!value->is_number_unsigned() || value->get<std::uint64_t>() == 0 ||
            value->get<std::uint64_t>() > 100'000) {
            problem = "`" + join(path, key) + "` must be a whole number of pixels from 1 to 100000";
            return 0;
        }
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }

    // An empty array passes here; parse_app_config refuses it later for the lists that need an
    // entry. One bad item discards the items gathered before it.
    std::vector<std::string> texts(const Json& value, std::string_view path) {
        std::vector<std::string> out;
        if (!problem.empty()) return out;
        if (!value.is_array()) {
            problem = "`" + std::string(path) + "` must be an array of strings";
            return out;
        }
        for (const Json& item : value) {
            if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
                problem = "`" + std::string(path) + "` must hold only non-empty strings";
                return {};
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    std::vector<std::string> texts(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = at(parent, path, key);
        if (!value) return {};
        return texts(*value, join(path, key));
    }

    // Empty means that nothing has failed yet. parse_app_config writes its own findings here too,
    // which stops later reads in the same way.
    std::string problem;
};

bool is_numeric_identifier(std::string_view part) {
    // all_of is true for an empty range, so emptiness needs its own test. "0" and "10" pass, "01"
    // does not.
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return part.size() == 1 || part[0] != '0';
}

// Accepts parts of ASCII letters, digits and hyphens with single dots between them; a leading,
// trailing or doubled dot leaves an empty part and fails. With `prerelease` set, a part made only
// of digits must also have no leading zero.
bool is_dot_separated(std::string_view text, bool prerelease) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
        if (part.empty()) return false;
        bool alnum = std::ranges::all_of(part, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!alnum) return false;
        bool digits_only = std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
        // In a pre-release "rc.1" and "0a" pass but "01" fails; build metadata, checked with the
        // flag off, may hold "01".
        if (prerelease && digits_only && !is_numeric_identifier(part)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_identifier(std::string_view text) {
    // Reverse-domain form: at least two dot-separated parts of letters, digits and hyphens.
    if (text.find('.') == std::string_view::npos) return false;
    return is_dot_separated(text, false);
}

}  // namespace

// Strips the optional tails from the right and then counts the numeric parts. "2.1.0-rc.1+7" loses
// "7", then "rc.1", and leaves "2.1.0" with three parts.
bool is_semantic_version(std::string_view text) {
    std::string_view core = text;
    // The build metadata must go first, since it may contain hyphens: in "1.2.3+a-b" the hyphen
    // does not start a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!is_dot_separated(core.substr(plus + 1), false)) return false;
        core = core.substr(0, plus);
    }
    // The first hyphen splits, so in "1.0.0-rc-1" the pre-release is "rc-1".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        if (!is_dot_separated(core.substr(dash + 1), true)) return false;
        core = core.substr(0, dash);
    }
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = core.find('.', start);
        std::string_view part = core.substr(start, dot == std::string_view::npos ? core.size() - start : dot - start);
        if (!is_numeric_identifier(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

Result<AppConfig> parse_app_config(std::string_view json_text) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // line tests.
    Json root = Json::parse(json_text, nullptr, false);
    if (root.is_discarded()) return fail("the configuration is not valid JSON");

    Reader r;
    AppConfig c;
    c.product_name = r.text(root, "", "productName");
    c.version = r.text(root, "", "version");
    c.identifier = r.text(root, "", "identifier");
    // A null section means that its problem is already recorded, so the block is skipped without
    // an early return; the fields stay empty and the result is dropped at the end.
    if (const Json* package = r.object(root, "", "package")) {
        c.package_name = r.text(*package, "package", "name");
        c.package_description = r.text(*package, "package", "description");
        c.package_author = r.text(*package, "package", "author");
    }
    if (const Json* build = r.object(root, "", "build")) {
        c.frontend_dist = r.text(*build, "build", "frontendDist");
        c.dev_url = r.text(*build, "build", "devUrl");
    }
    if (const Json* app = r.object(root, "", "app")) {
        if (const Json* windows = r.at(*app, "app", "windows")) {
            if (!windows->is_array() || windows->empty()) r.problem = "`app.windows` must be a non-empty array";
            // The loop condition also guards against a value that is not an array or is empty,
            // because the line above has then set the problem.
            for (std::size_t i = 0; r.problem.empty() && i < windows->size(); ++i) {
                std::string path = "app.windows[" + std::to_string(i) + "]";
                const Json& w = (*windows)[i];
                WindowConfig window;
                window.label = r.text(w, path, "label");
                window.url = r.text(w, path, "url");
                window.title = r.text(w, path, "title");
                window.width = r.size(w, path, "width");
                window.height = r.size(w, path, "height");
                window.min_width = r.size(w, path, "minWidth");
                window.min_height = r.size(w, path, "minHeight");
                // Compared only when the reads succeeded, since a failed size is 0. A width of 400
                // with a minimum of 600 is refused; equal values pass.
                if (r.problem.empty() && (window.min_width > window.width || window.min_height > window.height))
                    r.problem = "`" + path + "` is smaller than its minimum size";
                c.windows.push_back(std::move(window));
            }
        }
        c.window_icon = r.text(*app, "app", "icon");
        if (const Json* security = r.object(*app, "app", "security")) {
            if (const Json* csp = r.object(*security, "app.security", "csp")) {
                // The ordered JSON type keeps the keys as written in the text, so the directives
                // keep that order in `csp` and in the policy built from it.
                for (auto it = csp->begin(); r.problem.empty() && it != csp->end(); ++it)
                    c.csp.emplace_back(it.key(), r.texts(it.value(), "app.security.csp." + it.key()));
            }
        }
    }
    if (const Json* bundle = r.object(root, "", "bundle")) {
        c.bundle_icons = r.texts(*bundle, "bundle", "icon");
        c.bundle_resources = r.texts(*bundle, "bundle", "resources");
    }
    if (const Json* plugins = r.object(root, "", "plugins")) {
        if (const Json* deep_link = r.object(*plugins, "plugins", "deep-link")) {
            if (const Json* desktop = r.object(*deep_link, "plugins.deep-link", "desktop"))
                c.deep_link_schemes = r.texts(*desktop, "plugins.deep-link.desktop", "schemes");
        }
        if (const Json* updater = r.object(*plugins, "plugins", "updater")) {
            c.updater.endpoints = r.texts(*updater, "plugins.updater", "endpoints");
            c.updater.pubkey = r.text(*updater, "plugins.updater", "pubkey");
            if (const Json* windows = r.object(*updater, "plugins.updater", "windows"))
                c.updater.windows_install_mode = r.text(*windows, "plugins.updater.windows", "installMode");
        }
    }
    if (const Json* capabilities = r.object(root, "", "capabilities")) {
        c.capability_windows = r.texts(*capabilities, "capabilities", "windows");
        c.opener_scope = r.texts(*capabilities, "capabilities", "openerScope");
        if (const Json* groups = r.object(*capabilities, "capabilities", "permissions")) {
            for (auto it = groups->begin(); r.problem.empty() && it != groups->end(); ++it) {
                for (std::string& name : r.texts(it.value(), "capabilities.permissions." + it.key())) {
                    // Permissions from the different groups end up in one flat list, so a name
                    // repeated in a second group is refused just like one repeated within its own
                    // group. The message must be built before the name is moved away below.
                    if (std::ranges::find(c.permissions, name) != c.permissions.end())
                        r.problem = "permission `" + name + "` is granted twice";
                    c.permissions.push_back(std::move(name));
                }
            }
        }
    }

    // The checks from here on run only while no problem is recorded. Otherwise a version that
    // could not be read, and is therefore empty, would replace the real cause with a complaint
    // about its format.
    if (r.problem.empty() && !is_semantic_version(c.version))
        r.problem = "`version` \"" + c.version + "\" is not a semantic version";
    if (r.problem.empty() && !is_identifier(c.identifier))
        r.problem = "`identifier` \"" + c.identifier + "\" is not a reverse-domain identifier";
    if (r.problem.empty() && c.deep_link_schemes.empty())
        r.problem = "`plugins.deep-link.desktop.schemes` must name a scheme";
    if (r.problem.empty() && c.updater.endpoints.empty())
        r.problem = "`plugins.updater.endpoints` must name an endpoint";
    // Looks the labels up in the windows gathered above, so this has to follow the reading of
    // `app.windows`.
    for (const std::string& label : c.capability_windows) {
        if (r.problem.empty() && !find_window(c, label))
            r.problem = "capabilities name the unknown window `" + label + "`";
    }
    if (!r.problem.empty()) return fail("Invalid application configuration: " + r.problem);
    return c;
}

// The separator is written before each directive but the first, so none trails. `default-src` with
// 'self' and `img-src` with 'self' and data: give "default-src 'self'; img-src 'self' data:". A
// directive without sources appears as its bare name.
std::string content_security_policy(const AppConfig& config) {
    std::string policy;
    for (const auto& [directive, sources] : config.csp) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
        for (const std::string& source : sources) {
            policy += ' ';
            policy += source;
        }
    }
    return policy;
}

// Names are compared exactly, including case, and the first match receives the source. Nothing
// checks whether the source is already listed, so adding it twice sends it twice.
void add_csp_source(AppConfig& config, std::string_view directive, std::string source) {
    for (auto& [name, sources] : config.csp) {
        if (name == directive) {
            sources.push_back(std::move(source));
            return;
        }
    }
    config.csp.emplace_back(std::string(directive), std::vector<std::string>{std::move(source)});
}

// Returns the first window with the label, or null. The pointer refers into `config.windows`, so
// it must not be used after that vector changes or the configuration is gone.
const WindowConfig* find_window(const AppConfig& config, std::string_view label) {
    for (const WindowConfig& window : config.windows) {
        if (window.label == label) return &window;
    }
    return nullptr;
}

}  // namespace kb::framework
