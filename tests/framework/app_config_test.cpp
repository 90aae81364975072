/*
 * Checks the values the program is built with against literals and against the source tree:
 * identity, window, page policy, embedded assets, updater key and permissions. All but the last
 * two tests call run_context_creation_thread for a FrameworkContext of their own and read its
 * config, assets or icon. The base64 and SHA-256 helpers use OpenSSL to work out the expected
 * script hashes and to take the updater key apart. The last two tests need no context: one calls
 * is_semantic_version directly, the other feeds altered copies of the configuration file to
 * parse_app_config.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/app_config.hpp"
#include "framework/generated_context.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
    // adds a terminating zero, hence the extra byte. A digest of 32 bytes needs 4 * 11 + 1 = 45.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // The returned count leaves out the terminating zero, so this cuts it off: 45 becomes 44 for a
    // digest.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    // Four characters decode to three bytes, so a buffer as long as the text is more than large
    // enough.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative result means the text is not valid base64. It must be caught before the cast
    // below, which would turn it into a huge size.
    if (n < 0) return {};
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // For a digest, 44 characters decode to 33 bytes, and the single "=" takes one off, which
    // leaves the 32 real ones.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Gives the source expression a content security policy uses to allow one script, with the single
// quotes as part of it. The hash covers the exact bytes, so a changed line ending in the script
// gives another value.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return "'sha256-" + base64(digest, length) + "'";
}

TEST(AppConfig, IdentityAndPackageValues) {
    FrameworkContext context = run_context_creation_thread();
    const AppConfig& c = context.config;
    EXPECT_EQ(c.product_name, "Kestrelbloom");
    EXPECT_EQ(c.version, "0.2.9");
    // The version is checked against a literal and against the build's macro, so raising it means
    // changing the configuration, the build and this test together.
    EXPECT_EQ(c.version, KB_VERSION);
    EXPECT_EQ(c.identifier, "com.kestrelbloom.manager");
    EXPECT_EQ(c.identifier.size(), 24u);
    EXPECT_EQ(c.package_name, "kestrelbloom-manager");
    EXPECT_EQ(c.package_description, "Windows plugin manager for the Kestrelbloom free-plugin catalog");
    EXPECT_EQ(c.package_author, "Kestrelbloom");
    EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"kestrelbloom"});
    // The app handle names the app-data folder and the scheme without reading the configuration.
    EXPECT_EQ(c.identifier, kAppIdentifier);
    EXPECT_EQ(c.deep_link_schemes[0], kDeepLinkScheme);
}

TEST(AppConfig, OneMainWindowWithItsSizeAndLimits) {
    FrameworkContext context = run_context_creation_thread();
    // Stops the test on a wrong count, because the next line takes element 0 without a check.
    ASSERT_EQ(context.config.windows.size(), 1u);
    const WindowConfig& w = context.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Kestrelbloom");
    EXPECT_EQ(w.width, 1680u);
    EXPECT_EQ(w.height, 900u);
    EXPECT_EQ(w.min_width, 960u);
    EXPECT_EQ(w.min_height, 620u);
    // Comparing addresses shows that find_window returns a pointer into the configuration's own
    // list and not to a copy, so it must not be used after the configuration is gone. Labels match
    // by exact letter case.
    EXPECT_EQ(find_window(context.config, "main"), &context.config.windows[0]);
    EXPECT_EQ(find_window(context.config, "Main"), nullptr);

    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_EQ(context.default_window_icon.height, 32u);
    // Four bytes for each pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
}

TEST(AppConfig, ContentSecurityPolicyCarriesTheHashOfThePageScript) {
    FrameworkContext context = run_context_creation_thread();
    std::vector<std::string> script_hashes;
    for (const EmbeddedAsset& asset : context.assets) {
        if (asset.mime_type != "text/javascript") continue;
        // The hash is taken over the decompressed script, which is what the browser engine sees
        // and hashes, and not over the stored form.
        auto bytes = asset_bytes(asset);
        ASSERT_TRUE(bytes) << bytes.error();
        script_hashes.push_back(sha256_source(*bytes));
    }
    // The page's entry script and the chunks of the views it loads later.
    ASSERT_GE(script_hashes.size(), 1u);
    // Eight characters for the opening quote and "sha256-", 44 of base64 and the closing quote
    // make 53.
    for (const std::string& hash : script_hashes) EXPECT_EQ(hash.size(), 53u) << hash;
    const std::string policy = content_security_policy(context.config);
    const std::string fixed =
        "default-src 'self'; "
        "connect-src 'self' https:; "
        "img-src 'self' asset: https: data:; "
        "style-src 'self' 'unsafe-inline'; "
        "script-src 'self' ";
    // Has to hold before the substr below, which throws when the policy is shorter than the fixed
    // part.
    ASSERT_TRUE(policy.starts_with(fixed)) << policy;
    std::vector<std::string> listed;
    std::istringstream rest(policy.substr(fixed.size()));
    // The script sources come last in the policy, so whatever follows the fixed part is split at
    // blanks and taken as a hash. A further directive would appear here as extra entries and fail
    // the comparison.
    for (std::string source; rest >> source;) listed.push_back(source);
    // The order of sources means nothing in a policy, so both lists are sorted. Duplicates are
    // kept and would still show as a difference.
    std::ranges::sort(listed);
    std::ranges::sort(script_hashes);
    EXPECT_EQ(listed, script_hashes) << "every script the page has, and nothing else, may run";
}

// Only test builds of the page talk to the plain-HTTP service stand-in on loopback; the
// program's own policy must not let its page reach a local server.
TEST(AppConfig, ThePolicyLetsThePageReachNoPlainHttpOrLoopbackOrigin) {
    FrameworkContext context = run_context_creation_thread();
    // With an empty policy the loops below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(context.config.csp.empty());
    for (const auto& [directive, sources] : context.config.csp) {
        for (const std::string& source : sources) {
            std::string lower = source;
            // The parameter is unsigned char because std::tolower is undefined for negative values
            // other than EOF. Lower case is needed since schemes and host names may be written in
            // either case.
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The colon is part of the prefix, so "https:" passes: its fifth character is an s.
            EXPECT_FALSE(lower.starts_with("http:")) << directive << " " << source;
            for (const char* loopback : {"localhost", "127.", "[::1]"})
                EXPECT_EQ(lower.find(loopback), std::string::npos) << directive << " " << source;
        }
    }
    std::string policy = content_security_policy(context.config);
    // The loop looks at single sources; this looks at the joined text that content_security_policy
    // makes from them.
    EXPECT_EQ(policy.find("http://"), std::string::npos) << policy;
}

TEST(AppConfig, EmbeddedAssetsDecompressToTheirSources) {
    FrameworkContext context = run_context_creation_thread();
    // The page is read from the source tree while the test runs, so it must be the same build that
    // was embedded. A page built again without the program makes this test fail.
    const std::filesystem::path ui = std::filesystem::path(KB_SOURCE_DIR) / "ui" / "dist";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
        // Files whose names start with a dot are passed over, and the count at the end holds only
        // if they are not embedded either.
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
        ++files;
        // The lookup uses the path as the page asks for it: ui/dist/index.html becomes
        // "/index.html", with forward slashes on Windows too.
        std::string served = "/" + std::filesystem::relative(entry.path(), ui).generic_string();
        const EmbeddedAsset* asset = find_asset(context.assets, served);
        ASSERT_NE(asset, nullptr) << served;
        // Compression can make a small or already packed file slightly larger, so up to 15 extra
        // bytes are accepted.
        EXPECT_LT(asset->brotli.size(), asset->size + 16) << served;
        auto bytes = asset_bytes(*asset);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, test::read_file(entry.path())) << served;
    }
    // The loop shows that each file has its asset. The equal count adds the other direction, that
    // no asset is left over from a file no longer there.
    EXPECT_EQ(context.assets.size(), files);
    // The bare root is answered with the index page, while an unknown path gives a null pointer
    // and not that page.
    ASSERT_NE(find_asset(context.assets, "/"), nullptr);
    EXPECT_EQ(find_asset(context.assets, "/")->path, "/index.html");
    EXPECT_EQ(find_asset(context.assets, "/index.html")->mime_type, "text/html");
    EXPECT_EQ(find_asset(context.assets, "/missing.js"), nullptr);
}

TEST(AppConfig, BundleFilesAndTheTermsShippedBesideTheProgram) {
    FrameworkContext context = run_context_creation_thread();
    EXPECT_EQ(context.config.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(context.config.bundle_resources, std::vector<std::string>{"./windows/terms-of-use.txt"});
    const std::filesystem::path config = std::filesystem::path(KB_SOURCE_DIR) / "config";
    // The icon paths are relative to the config folder, not to the source root, and each must
    // exist as a regular file.
    for (const std::string& file : context.config.bundle_icons) EXPECT_TRUE(std::filesystem::is_regular_file(config / file));
    EXPECT_FALSE(test::read_file(config / "windows/terms-of-use.txt").empty());
}

TEST(AppConfig, UpdaterFeedAndSigningKey) {
    FrameworkContext context = run_context_creation_thread();
    const UpdaterConfig& u = context.config.updater;
    ASSERT_EQ(u.endpoints.size(), 1u);
    EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
    // The placeholders in double braces are still unfilled in the configuration, so they are
    // compared as plain text.
    EXPECT_TRUE(u.endpoints[0].ends_with("/api/manager/updates/{{target}}/{{arch}}/{{current_version}}"));
    // The web service's origin (scheme and host, no path, no trailing slash) followed by the feed path.
    const std::string origin = u.endpoints[0].substr(0, u.endpoints[0].find("/api/manager/updates/"));
    EXPECT_GT(origin.size(), std::string("https://").size()) << origin;
    EXPECT_EQ(origin.find('/', std::string("https://").size()), std::string::npos) << origin;
    EXPECT_EQ(u.windows_install_mode, "passive");

    // The key is wrapped twice. The outer base64 holds the text of a minisign key file, a comment
    // line and a key line, and that second line is base64 again.
    ASSERT_EQ(u.pubkey.size(), 152u);
    std::string text = unbase64(u.pubkey);
    ASSERT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
    auto line_end = text.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    std::string key_line = text.substr(line_end + 1);
    // The line break at the end is optional. Left on, it would hide any padding from unbase64,
    // which looks for "=" as the last character.
    if (key_line.ends_with('\n')) key_line.pop_back();
    std::string key = unbase64(key_line);
    // Two bytes for the algorithm, eight for the key id and 32 for the public key make 42.
    ASSERT_GE(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");  // Ed25519, then the key id and the 32-byte public key
}

TEST(AppConfig, PermissionsGrantExactlyTheFrameworkOperationsOfThePage) {
    FrameworkContext context = run_context_creation_thread();
    const AppConfig& c = context.config;
    EXPECT_EQ(c.capability_windows, std::vector<std::string>{"main"});
    EXPECT_EQ(c.permissions.size(), 102u);
    // Looks for the exact name, so a granted "plugin:dialog|open" says nothing about other dialog
    // operations.
    auto granted = [&](std::string_view name) { return std::ranges::find(c.permissions, name) != c.permissions.end(); };
    for (const char* used : {"plugin:app|version", "plugin:deep-link|get_current", "plugin:event|listen",
                             "plugin:event|unlisten", "plugin:dialog|open", "plugin:dialog|save",
                             "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:process|restart",
                             "plugin:updater|check", "plugin:updater|download_and_install"})
        EXPECT_TRUE(granted(used)) << used;
    // These belong to groups of which other operations are granted, such as process with restart
    // but not exit. Granting a whole group by mistake would show here.
    for (const char* refused : {"plugin:process|exit", "plugin:dialog|message", "plugin:dialog|ask",
                                "plugin:dialog|confirm", "plugin:window|set_title", "plugin:opener|open_path"})
        EXPECT_FALSE(granted(refused)) << refused;
    for (const std::string& name : c.permissions) EXPECT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_EQ(c.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// The whole table, group by group: a name swapped for another would keep the count.
TEST(AppConfig, ThePermissionTableIsExactlyTheGrantedOperations) {
    // A newly granted operation has to be added here, and the count of 102 raised both here and in
    // the test above.
    const std::vector<std::string> expected{
        // application information
        "plugin:app|version", "plugin:app|name", "plugin:app|framework_version", "plugin:app|identifier",
        "plugin:app|bundle_type", "plugin:app|supports_multiple_windows", "plugin:app|register_listener",
        "plugin:app|remove_listener",
        // events
        "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
        // images
        "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba", "plugin:image|size",
        // menus (22)
        "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert", "plugin:menu|remove",
        "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get", "plugin:menu|popup", "plugin:menu|create_default",
        "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu", "plugin:menu|text", "plugin:menu|set_text",
        "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
        "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|is_checked",
        "plugin:menu|set_checked", "plugin:menu|set_icon",
        // tray icon (12)
        "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
        "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
        "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
        "plugin:tray|set_show_menu_on_left_click",
        // paths
        "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
        "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
        // resources
        "plugin:resources|close",
        // web views
        "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
        "plugin:webview|internal_toggle_devtools",
        // windows: the 27 read-only queries and the title bar's maximize toggle
        "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
        "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
        "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
        "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
        "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
        "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|title", "plugin:window|current_monitor",
        "plugin:window|primary_monitor", "plugin:window|monitor_from_point", "plugin:window|available_monitors",
        "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|is_always_on_top",
        "plugin:window|activity_name", "plugin:window|scene_identifier", "plugin:window|internal_toggle_maximize",
        // the plug-ins
        "plugin:deep-link|get_current", "plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir", "plugin:process|restart", "plugin:updater|check", "plugin:updater|download",
        "plugin:updater|install", "plugin:updater|download_and_install"};
    // Checks the list in this test first, so a name dropped or added here by accident is not
    // blamed on the configuration.
    ASSERT_EQ(expected.size(), 102u);
    FrameworkContext context = run_context_creation_thread();
    std::vector<std::string> granted = context.config.permissions;
    std::vector<std::string> wanted = expected;
    // std::ranges::set_difference needs both ranges sorted in the same order, which is why the
    // test works on copies.
    std::ranges::sort(granted);
    std::ranges::sort(wanted);
    std::vector<std::string> extra;
    std::vector<std::string> missing;
    // Taking the difference both ways lets a failure name the operations instead of only reporting
    // that the lists differ. Repeats count, so a name granted twice appears once as extra.
    std::ranges::set_difference(granted, wanted, std::back_inserter(extra));
    std::ranges::set_difference(wanted, granted, std::back_inserter(missing));
    EXPECT_TRUE(extra.empty()) << "granted beyond the table: " << testing::PrintToString(extra);
    EXPECT_TRUE(missing.empty()) << "not granted: " << testing::PrintToString(missing);
}

TEST(AppConfig, SemanticVersions) {
    // Covers pre-release parts, build metadata after "+", and both together. A lone 0 is a valid
    // numeric part, as in "1.0.0-0.3.7".
    for (const char* good : {"0.2.9", "1.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85"})
        EXPECT_TRUE(is_semantic_version(good)) << good;
    // Wrong are a missing or fourth number, a leading zero, also in a numeric pre-release part
    // ("1.2.3-01"), an empty part ("1.2.3-", "1.2.3+", "a..b"), and any text before the first
    // number.
    for (const char* bad : {"", "0.2", "0.2.9.1", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-01",
                            "1.2.3+", "1.2.3-a..b", "1.2.x", " 1.2.3"})
        EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

TEST(AppConfig, AConfigurationThatCannotBeBuiltIsRefusedWithTheKeyItBreaks) {
    const std::string source = test::read_file(std::filesystem::path(KB_SOURCE_DIR) / "config/app.conf.json");
    // The unchanged file must parse, so that each refusal below comes from the one change made to
    // it.
    ASSERT_TRUE(parse_app_config(source));

    // One way to break the configuration: a label for failures, the edit to the parsed file, and
    // the message expected after the common prefix.
    struct Case {
        const char* what;
        std::function<void(nlohmann::ordered_json&)> change;
        const char* message;
    };
    // Each edit breaks a single rule. A width of 900 is valid by itself but lies under the
    // window's minimum of 960. The repeated permission is added to the process group although app
    // grants it, so repeats are found across groups.
    const Case cases[] = {
        {"version not semantic", [](auto& j) { j["version"] = "0.2"; }, "`version` \"0.2\" is not a semantic version"},
        {"missing identifier", [](auto& j) { j.erase("identifier"); }, "`identifier` is missing"},
        {"number as name", [](auto& j) { j["productName"] = 7; }, "`productName` must be a non-empty string"},
        {"window below its minimum", [](auto& j) { j["app"]["windows"][0]["width"] = 900; },
         "`app.windows[0]` is smaller than its minimum size"},
        {"negative size", [](auto& j) { j["app"]["windows"][0]["height"] = -1; },
         "`app.windows[0].height` must be a whole number of pixels from 1 to 100000"},
        {"no scheme", [](auto& j) { j["plugins"]["deep-link"]["desktop"]["schemes"] = nlohmann::ordered_json::array(); },
         "`plugins.deep-link.desktop.schemes` must name a scheme"},
        {"permission twice", [](auto& j) { j["capabilities"]["permissions"]["process"].push_back("plugin:app|version"); },
         "permission `plugin:app|version` is granted twice"},
        {"unknown window", [](auto& j) { j["capabilities"]["windows"] = {"other"}; },
         "capabilities name the unknown window `other`"},
    };
    for (const Case& c : cases) {
        // Parsed afresh for every case, so that the changes do not add up.
        auto json = nlohmann::ordered_json::parse(source);
        c.change(json);
        auto parsed = parse_app_config(json.dump());
        // Must stop here on success, because there would be no error to read in the next line.
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error(), std::string("Invalid application configuration: ") + c.message) << c.what;
    }
    // Text that is not JSON at all gets a message of its own, without the prefix used for the
    // cases above.
    EXPECT_EQ(parse_app_config("{").error(), "the configuration is not valid JSON");
}

}  // namespace
}  // namespace kb::framework
