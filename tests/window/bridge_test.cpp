// The window's bridge seen from a page: a test page runs in the real window (WebKit, the app
// scheme, the content security policy, the permissions and the framework's plug-ins) and
// reports what its calls answered.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>

#include "framework/desktop.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/loopback_update_feed.hpp"

namespace kb::framework {
namespace {

using Json = nlohmann::json;

// Builds the source expression by which a content security policy admits a script with exactly
// these bytes. The 32 digest bytes become 44 Base64 characters plus a closing NUL, which fits the
// 64-byte buffer.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// A page of the test's own, served like the program's.
class TestPage {
public:
    // Starts from the program's own context and replaces only the assets and the script sources,
    // so the page runs under the program's other policy directives, window settings and
    // permissions.
    TestPage(std::string markup, std::string script) {
        add("/index.html", "text/html", std::move(markup));
        // The hash has to be taken before the next line moves the script's text away.
        script_hash_ = sha256_source(script);
        add("/test.js", "text/javascript", std::move(script));
        context_ = run_context_creation_thread();
        // Only script-src changes: it admits files from the page's own origin and the test
        // script's hash. The inline script in the markup matches neither.
        for (auto& [directive, sources] : context_.config.csp)
            if (directive == "script-src") sources = {"'self'", script_hash_};
        // Assigned after both files have been added, so that the context gets the complete list.
        context_.assets = assets_;
    }
    const FrameworkContext& context() const { return context_; }

private:
    // Stores a file Brotli-compressed along with its uncompressed length, the form in which the
    // context's embedded assets are described.
    void add(std::string path, std::string mime, std::string bytes) {
        std::string& compressed = compressed_.emplace_back(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
        // In and out parameter: it goes in as the room in the buffer and comes back as the number
        // of bytes written, to which the buffer is then cut.
        std::size_t size = compressed.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(compressed.data()));
        compressed.resize(size);
        const std::string& p = texts_.emplace_back(std::move(path));
        const std::string& m = texts_.emplace_back(std::move(mime));
        // The span points into the stored string, so it is formed only after the string has its
        // final size.
        assets_.push_back({p, m, std::span(reinterpret_cast<const unsigned char*>(compressed.data()), size), bytes.size()});
    }

    // Appending to a deque leaves its existing elements in place. In a vector, growth would move
    // the strings, and the spans of earlier assets could then point at freed memory.
    std::deque<std::string> compressed_;
    std::deque<std::string> texts_;
    std::vector<EmbeddedAsset> assets_;
    std::string script_hash_;
    FrameworkContext context_;
};

// Runs the page in the window with the framework's plug-ins and the test's own commands, until
// the page calls `report` (or the time runs out). `on_tick` runs on the main thread meanwhile.
Json run_page(const TestPage& page, std::function<void()> on_tick = nullptr) {
    // Stays null if the page never reports, for example after a script error or the timeout; the
    // tests check for that before looking at any answer.
    Json report;
    test::LoopbackUpdateFeed feed;
    Builder builder;
    builder.plugin(opener_plugin()).plugin(deep_link_plugin()).plugin(dialog_plugin()).plugin(process_plugin()).plugin(updater_plugin(feed.seam()));
    // The test's commands take the place of the program's. The lambda writes to the local report,
    // which is sound because the window's run ends before this function returns.
    builder.invoke_handler([&report](const AppHandle& app, Invocation& call) {
        if (call.command == "echo") {
            // Sends back what arrived, so a test can see both how the arguments were decoded and
            // whether they came as raw bytes.
            call.responder.resolve(Json{{"args", call.args}, {"bytes", call.bytes_payload}}.dump());
        } else if (call.command == "fails") {
            call.responder.reject("FILE_IN_USE: The file is in use by another program.");
        } else if (call.command == "trigger_link") {
            // Plays a program start with a link on its command line, with the program's name first
            // as usual.
            const std::vector<std::string> command_line{"kestrelbloom", "kestrelbloom://plugin/vintage-delay"};
            app.deep_link().handle_cli_arguments(command_line);
            call.responder.resolve("null");
        } else if (call.command == "report") {
            report = call.args;
            call.responder.resolve("null");
            // Closing the window ends the run, so the page's report has to be its last call; the
            // call is answered first.
            app.get_window("main")->close();
        } else {
            // Tells the framework that the command is not known here, and the page then gets its
            // "not found" answer.
            return false;
        }
        return true;
    });
    // Lives on this function's stack and is handed to the timer as a plain pointer, so the timer
    // must not outlive the run.
    struct Ticker {
        std::function<void()> tick;
        int remaining = 600;  // 60 seconds
    } ticker{std::move(on_tick)};
    guint timer = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Ticker*>(data);
            if (t->tick) t->tick();
            // Called every 100 ms, so 600 ticks make the 60 seconds. At zero the timer destroys
            // the windows that are left, so that a page that hangs cannot hold up the test
            // program.
            if (--t->remaining > 0) return G_SOURCE_CONTINUE;
            GList* windows = gtk_window_list_toplevels();
            for (GList* i = windows; i; i = i->next) gtk_widget_destroy(GTK_WIDGET(i->data));
            // The list belongs to the caller and is freed here; the windows in it do not.
            g_list_free(windows);
            return G_SOURCE_REMOVE;
        },
        &ticker);
    auto ran = builder.run(page.context(), {"/opt/kestrelbloom/kestrelbloom"});
    // After a timeout the timer has already removed itself, and GLib would complain about an
    // unknown source. In the normal case it must go now, before the ticker it points to does.
    if (ticker.remaining > 0) g_source_remove(timer);
    // A failed run marks the test as failed but still returns, so the caller can add its own
    // message about the missing report.
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    return report;
}

class PageBridge : public ::testing::Test {
protected:
    // Prepares a display of its own and user folders inside a temporary home, so that a page
    // neither shows up on nor changes the desktop of whoever runs the tests.
    void SetUp() override {
        const test::TestDisplay* display = test::shared_test_display();
        if (!display) GTEST_SKIP() << "no X server for tests (Xvfb is not installed)";
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        folders_.emplace(home_.path());
        // The opener hands URLs to xdg-open; this one writes down what it was given.
        test::write_file(home_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened.txt\"\n");
        // Without the execute bit the search through PATH would pass this script over.
        std::filesystem::permissions(home_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        // Kept for TearDown, because PATH belongs to the whole process and later tests would
        // otherwise look in a folder that has been deleted.
        saved_path_ = path ? path : "";
        ::setenv("PATH", ((home_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        // When SetUp was skipped for lack of a display, nothing was saved and PATH was not
        // changed, so it is left alone.
        if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    }
    // The opener starts another process, so its output may come late: this waits up to 50 times
    // 100 ms for the file and gives an empty text if nothing was opened. It returns as soon as the
    // file exists, so a caller that expects several lines has to ask again.
    std::string opened() {
        for (int i = 0; i < 50 && !std::filesystem::exists(home_ / "bin" / "opened.txt"); ++i) g_usleep(100'000);
        return std::filesystem::exists(home_ / "bin" / "opened.txt") ? test::read_file(home_ / "bin" / "opened.txt") : "";
    }

    // Declared before the folder overrides, so it is destroyed after them and the folders still
    // exist while the overrides are taken back.
    test::TempDir home_;
    std::optional<test::ScopedUserFolders> folders_;
    std::string saved_path_;
};

// The inline script is a probe that the policy must block. The test script is a module, which lets
// it use await at the top level.
const char* const kMarkup = R"(<!doctype html>
<html><head><meta charset="utf-8">
<script>window.inlineRan = true;</script>
<script type="module" src="/test.js"></script>
</head><body><p>bridge test</p></body></html>)";

// An image inside the URL itself, so whether it loads depends on the policy alone and not on a
// network.
const char* const kPngPixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

TEST_F(PageBridge, ACallNestedWithoutEndIsRefusedAndTheWindowGoesOn) {
    // Posts the raw text to the message handler instead of using invoke, so the 100,000 open
    // arrays reach the program's parser exactly as written. The answer comes back as JSON text,
    // hence the parse.
    TestPage page(kMarkup, R"js(
const k = window.kestrelbloom;
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
const channel = window.webkit.messageHandlers.kestrelbloom;
const depth = 100000;
const r = {};
r.deep = JSON.parse(await channel.postMessage('{"cmd":"echo","args":{"v":' + "[".repeat(depth) + "]".repeat(depth) + "}}"));
r.after = await settle(k.invoke("echo", { a: 1 }));
await k.invoke("report", r);
)js");
    Json r = run_page(page);
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    EXPECT_EQ(r["deep"], (Json{{"err", "The request is nested too deeply: at most 127 arrays and objects may be open at once."}}));
    // The refusal concerns that one call; an ordinary call afterwards still gets its answer.
    EXPECT_EQ(r["after"]["ok"]["args"], (Json{{"a", 1}}));
}

// JSON.stringify writes an unpaired surrogate as an escape that no strict parser reads.
TEST_F(PageBridge, AnArgumentWithAnUnpairedSurrogateIsRefusedAsThatArgument) {
    // The raw literal passes the escapes on to JavaScript, which turns them into the surrogates.
    // Two strings hold half a pair, one at the top level and one deep inside a list; the third
    // holds a whole pair.
    TestPage page(kMarkup, R"js(
const k = window.kestrelbloom;
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
const r = {};
r.lone = await settle(k.invoke("greet", { name: "Ann \ud800" }));
r.nested = await settle(k.invoke("persist_inventory", { entries: [{ display_name: "\udc00" }] }));
r.pair = await settle(k.invoke("echo", { v: "\ud83c\udfb9" }));
await k.invoke("report", r);
)js");
    Json r = run_page(page);
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    // The test's handler knows neither greet nor persist_inventory, yet the answer is not "not
    // found": the arguments are refused before the command is looked for.
    EXPECT_EQ(r["lone"], (Json{{"err", "invalid args `name` for command `greet`: unpaired surrogate in a string escape"}}));
    // The error names the top-level argument, entries, and not the field inside it that holds the
    // bad text.
    EXPECT_EQ(r["nested"], (Json{{"err", "invalid args `entries` for command `persist_inventory`: unpaired surrogate in a string escape"}}));
    // A whole pair is one character: d83c and dfb9 together make U+1F3B9, which is these four
    // bytes in UTF-8.
    EXPECT_EQ(r["pair"]["ok"]["args"]["v"], "\xF0\x9F\x8E\xB9");
}

TEST_F(PageBridge, CallsResolveWithTheResultAndRejectWithTheSentence) {
    // The helper also records the type of what was thrown, since the page expects a plain string
    // and not an Error object.
    TestPage page(kMarkup, R"js(
const k = window.kestrelbloom;
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e, type: typeof e }; } };
const r = {};
r.echo = await settle(k.invoke("echo", { a: 1, b: [true, "x"], c: null }));
r.noArgs = await settle(k.invoke("echo"));
r.bytes = await settle(k.invoke("echo", new Uint8Array([1, 2])));
r.refused = await settle(k.invoke("fails"));
r.unknown = await settle(k.invoke("Load_inventory"));
r.version = await settle(k.invoke("plugin:app|version"));
r.name = await settle(k.invoke("plugin:app|name"));
r.identifier = await settle(k.invoke("plugin:app|identifier"));
r.title = await settle(k.invoke("plugin:window|title"));
r.size = await settle(k.invoke("plugin:window|inner_size"));
r.exit = await settle(k.invoke("plugin:process|exit", { code: 3 }));
r.message = await settle(k.invoke("plugin:dialog|message", { message: "hi" }));
r.setTitle = await settle(k.invoke("plugin:window|set_title", { value: "other" }));
r.check = await settle(k.invoke("plugin:updater|check"));
r.install = await settle(k.invoke("plugin:updater|download_and_install"));
await k.invoke("report", r);
)js");
    Json r = run_page(page);
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    // The JSON library reads a braced list as an object only if every element is a pair that
    // starts with a string, so the list beginning with true becomes an array.
    EXPECT_EQ(r["echo"], (Json{{"ok", {{"args", {{"a", 1}, {"b", {true, "x"}}, {"c", nullptr}}}, {"bytes", false}}}}));
    // A call without arguments arrives as an empty object, not as null, so a handler can look up
    // names either way.
    EXPECT_EQ(r["noArgs"]["ok"]["args"], Json::object());
    EXPECT_EQ(r["bytes"]["ok"]["bytes"], true);
    EXPECT_EQ(r["refused"], (Json{{"err", "FILE_IN_USE: The file is in use by another program."}, {"type", "string"}}));
    // Command names are compared exactly, and this one reaches the test's handler, which returns
    // false.
    EXPECT_EQ(r["unknown"]["err"], "Command Load_inventory not found");
    EXPECT_EQ(r["version"], (Json{{"ok", "0.2.9"}}));
    EXPECT_EQ(r["name"], (Json{{"ok", "Kestrelbloom"}}));
    EXPECT_EQ(r["identifier"], (Json{{"ok", "com.kestrelbloom.manager"}}));
    EXPECT_EQ(r["title"], (Json{{"ok", "Kestrelbloom"}}));
    EXPECT_EQ(r["size"]["ok"], (Json{{"width", 1680}, {"height", 900}}));
    // Framework operations outside the permission table are refused, whatever they are.
    EXPECT_EQ(r["exit"]["err"], "plugin:process|exit not allowed on window main");
    EXPECT_EQ(r["message"]["err"], "plugin:dialog|message not allowed on window main");
    EXPECT_EQ(r["setTitle"]["err"], "plugin:window|set_title not allowed on window main");
    // The local feed offers no update, so the check succeeds with null. The install that follows
    // has nothing to work on and is rejected.
    EXPECT_EQ(r["check"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(r["install"]["err"], "There is no update to install.");
}

TEST_F(PageBridge, EventsAndDeepLinksReachThePageListeners) {
    // Events reach the page on their own time and not with the answer to the call, hence the
    // pauses. The second one gives an event that should not arrive the time to do so.
    TestPage page(kMarkup, R"js(
const k = window.kestrelbloom;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const r = { custom: [], links: [] };
const stop = await k.listen("custom", (e) => r.custom.push(e));
await k.listen("deep-link://new-url", (e) => r.links.push(e.payload));
await k.invoke("plugin:event|emit", { event: "custom", payload: { n: 5 } });
await k.invoke("trigger_link");
await pause(300);
await stop();
await k.invoke("plugin:event|emit", { event: "custom", payload: { n: 6 } });
await pause(300);
r.current = await k.invoke("plugin:deep-link|get_current");
await k.invoke("report", r);
)js");
    Json r = run_page(page);
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    // Only the first event is there: the second was sent after the listener had been removed.
    EXPECT_EQ(r["custom"], (Json::array({{{"event", "custom"}, {"payload", {{"n", 5}}}}})));
    // The payload is itself a list of URLs, so one event with one link gives a list within a list.
    // The program's name from the command line is not in it.
    EXPECT_EQ(r["links"], (Json::array({Json::array({"kestrelbloom://plugin/vintage-delay"})})));
    // The link can still be asked for after the event, which serves a page that starts listening
    // too late.
    EXPECT_EQ(r["current"], Json::array({"kestrelbloom://plugin/vintage-delay"}));
}

TEST_F(PageBridge, ThePolicyRunsOnlyThePageScriptAndTheWindowStaysOnThePage) {
    // Violations are collected from the start and read only after the last pause, because the
    // browser reports them with a delay. The image URL is joined in from outside the raw literal.
    const std::string script = std::string(R"js(
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + e.blockedURI));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const loads = (src) => new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve(true);
  img.onerror = () => resolve(false);
  img.src = src;
});
const r = {};
r.inlineRan = window.inlineRan === true;
r.dataImage = await loads(")js") + kPngPixel + R"js(");
await loads("https://images.example.invalid/a.png");
await loads("http://images.example.invalid/b.png");
const foreign = document.createElement("script");
foreign.src = "https://scripts.example.invalid/x.js";
document.head.append(foreign);
r.popup = window.open("https://example.com/") === null;
await pause(300);
location.href = "https://example.com/elsewhere";
await pause(700);
r.location = location.href;
r.violations = violations;
await window.kestrelbloom.invoke("report", r);
)js";
    TestPage page(kMarkup, script);
    Json r = run_page(page);
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    // The markup's inline script would have set this to true; its hash is not among the allowed
    // script sources.
    EXPECT_EQ(r["inlineRan"], false);
    EXPECT_EQ(r["dataImage"], true);
    EXPECT_EQ(r["popup"], true);
    // The page asked to leave and was given 700 ms to do so. That it could still report at all
    // also shows that its script was not unloaded.
    EXPECT_EQ(r["location"], "kestrelbloom-app://localhost/index.html");
    // Searched as one text, since the order of the violations does not matter here.
    std::string violations = r["violations"].dump();
    EXPECT_NE(violations.find("img-src http://images.example.invalid/b.png"), std::string::npos) << violations;
    EXPECT_NE(violations.find("script-src-elem https://scripts.example.invalid/x.js"), std::string::npos) << violations;
    // This image does not load either, because names under .invalid do not resolve, but a failed
    // load is no policy violation.
    EXPECT_EQ(violations.find("https://images.example.invalid"), std::string::npos) << "any HTTPS image is allowed";
}

TEST_F(PageBridge, TheOpenerOpensOnlyItsScopesAndRevealsFiles) {
    // A real file is needed here, as revealing a path that does not exist is an error.
    test::write_file(home_ / "downloads" / "package.zip", "zip");
    const std::string script = R"js(
const k = window.kestrelbloom;
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
const r = {};
r.file = await settle(k.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
r.javascript = await settle(k.invoke("plugin:opener|open_url", { url: "javascript:alert(1)" }));
r.https = await settle(k.invoke("plugin:opener|open_url", { url: "https://example.com/page?q=1" }));
r.mail = await settle(k.invoke("plugin:opener|open_url", { url: "mailto:help@example.com" }));
r.reveal = await settle(k.invoke("plugin:opener|reveal_item_in_dir", { path: ")js" +
                               (home_ / "downloads" / "package.zip").string() + R"js(" }));
r.missing = await settle(k.invoke("plugin:opener|reveal_item_in_dir", { path: "/nowhere/gone.zip" }));
await k.invoke("report", r);
)js";
    TestPage page(kMarkup, script);
    Json r = run_page(page);
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    // The refusal depends on the scheme: https and mailto below are opened, file and javascript
    // are not.
    EXPECT_EQ(r["file"]["err"], "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(r["javascript"]["err"], "Not allowed to open url javascript:alert(1)");
    EXPECT_EQ(r["https"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(r["mail"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(r["reveal"], (Json{{"ok", nullptr}}));
    // The text after the colon is the reason for this failure and may differ between systems, so
    // only the beginning is compared.
    EXPECT_TRUE(r["missing"]["err"].get<std::string>().starts_with("Could not reveal /nowhere/gone.zip: ")) << r["missing"];
    std::string opened_urls;
    // Each permitted call starts a process of its own, and they may finish in any order. The loop
    // waits until three lines have been written, or gives up after 50 rounds.
    for (int i = 0; i < 50 && std::count(opened_urls.begin(), opened_urls.end(), '\n') < 3; ++i) {
        g_usleep(100'000);
        opened_urls = opened();
    }
    EXPECT_NE(opened_urls.find("https://example.com/page?q=1\n"), std::string::npos) << opened_urls;
    EXPECT_NE(opened_urls.find("mailto:help@example.com\n"), std::string::npos) << opened_urls;
    // Revealing a file opens the folder that holds it, so the line names "downloads" and not
    // package.zip.
    EXPECT_NE(opened_urls.find("file://" + (home_ / "downloads").string() + "\n"), std::string::npos) << opened_urls;
    EXPECT_EQ(opened_urls.find("passwd"), std::string::npos);
}

// The page's texts reach the system (the file manager, the default handler, the dialogs) as
// C strings, which end at a NUL: a text holding one is refused whole, before anything opens.
TEST_F(PageBridge, AnArgumentHoldingANulOpensNothingAndShowsNoDialog) {
    // An executable script: shown in its folder it is harmless, opened it would run.
    const std::filesystem::path script = home_ / "downloads" / "setup.sh";
    test::write_file(script, "#!/bin/sh\necho installed\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string documents = (home_ / "Documents").string();
    std::filesystem::create_directories(home_ / "Documents");
    const std::string page_script = R"js(
const k = window.kestrelbloom;
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
const r = {};
r.reveal = await settle(k.invoke("plugin:opener|reveal_item_in_dir", { path: ")js" + script.string() + R"js(\u0000/x" }));
r.url = await settle(k.invoke("plugin:opener|open_url", { url: "https://example.com/\u0000.exe" }));
r.open = await settle(k.invoke("plugin:dialog|open", { options: { defaultPath: ")js" + documents + R"js(\u0000/x" } }));
r.save = await settle(k.invoke("plugin:dialog|save", { options: { filters: [{ name: "JSON", extensions: ["json\u0000sh"] }] } }));
r.install = await settle(k.invoke("plugin:updater|download_and_install", { rid: "1\u0000" }));
r.shown = await settle(k.invoke("plugin:opener|reveal_item_in_dir", { path: ")js" + script.string() + R"js(" }));
await k.invoke("report", r);
)js";
    TestPage page(kMarkup, page_script);
    // A dialog that shows is counted and cancelled, so that the page goes on either way.
    std::vector<void*> dialogs;
    Json r = run_page(page, [&dialogs] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            // Passes over windows that are no file dialog, are not visible or have been counted
            // already; without the last condition a dialog that takes a moment to close would be
            // counted again on the next tick.
            if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)) ||
                std::ranges::find(dialogs, item->data) != dialogs.end())
                continue;
            dialogs.push_back(item->data);
            // Pressing Cancel answers the page's call; otherwise the page would wait for the
            // dialog until the timeout.
            if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL))
                gtk_button_clicked(GTK_BUTTON(cancel));
        }
        g_list_free(windows);
    });
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    // All five calls fail with the same reason, and only the argument and the command differ. For
    // the nested texts the top-level argument is named, so the file filter's extension is reported
    // as options.
    const std::string nul = "invalid value: a text holding a NUL character, expected a text without NUL characters";
    struct Case {
        const char* call;
        std::string error;
    } cases[] = {
        {"reveal", "invalid args `path` for command `plugin:opener|reveal_item_in_dir`: " + nul},
        {"url", "invalid args `url` for command `plugin:opener|open_url`: " + nul},
        {"open", "invalid args `options` for command `plugin:dialog|open`: " + nul},
        {"save", "invalid args `options` for command `plugin:dialog|save`: " + nul},
        {"install", "invalid args `rid` for command `plugin:updater|download_and_install`: " + nul},
    };
    // The update call is refused for its argument although there is no update either, so arguments
    // are checked before the command does its work.
    for (const Case& c : cases) EXPECT_EQ(r[c.call], (Json{{"err", c.error}})) << c.call;
    EXPECT_EQ(r["shown"], (Json{{"ok", nullptr}}));
    // Not one dialog appeared, so the two dialog calls were refused before they reached the
    // toolkit.
    EXPECT_EQ(dialogs.size(), 0u);
    // Only the last call reached the stand-in opener: the folder, never the script itself.
    EXPECT_EQ(opened(), "file://" + (home_ / "downloads").string() + "\n");
}

TEST_F(PageBridge, ALinkThatLeavesTheWindowOpensWithTheDefaultHandler) {
    // The page clicks the https and the ftp link, both of which ask for a new window. It reports
    // after 500 ms, which leaves time for a link to be handed over.
    TestPage page(R"(<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/test.js"></script></head>
<body><a id="out" href="https://example.com/developer" target="_blank">developer</a>
<a id="in" href="#section">section</a><a id="ftp" href="ftp://example.com/x" target="_blank">ftp</a></body></html>)",
                  R"js(
document.getElementById("out").click();
document.getElementById("ftp").click();
setTimeout(() => window.kestrelbloom.invoke("report", { location: location.href }), 500);
)js");
    Json r = run_page(page);
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    std::string opened_urls = opened();
    // An exact comparison: the https link was opened once, and the ftp link was not passed on.
    EXPECT_EQ(opened_urls, "https://example.com/developer\n");
}

// The open and save dialogs are answered the way a person would: the test finds the dialog
// among the toolkit's windows and presses its button.
TEST_F(PageBridge, OpenAndSaveDialogsAnswerThePathsOrNothing) {
    test::write_file(home_ / "Documents" / "plugins.zip", "zip");
    const std::string documents = (home_ / "Documents").string();
    const std::string script = R"js(
const k = window.kestrelbloom;
const r = {};
r.save = await k.invoke("plugin:dialog|save", { options: { defaultPath: ")js" + documents +
                               R"js(/kestrelbloom-diagnostics.json", filters: [{ name: "JSON", extensions: ["json"] }] } });
r.cancelled = await k.invoke("plugin:dialog|open", { options: { directory: true } });
r.refused = await k.invoke("plugin:dialog|ask", { message: "?" }).catch((e) => e);
await k.invoke("report", r);
)js";
    TestPage page(kMarkup, script);
    // Counts the dialogs answered and thereby decides the button: the page asks for the save
    // dialog first and for the open dialog only after that has been answered.
    int answered = 0;
    std::vector<void*> seen;
    int shown_ticks = 0;
    Json r = run_page(page, [&answered, &seen, &shown_ticks] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
            // A save dialog checks the name before it answers, so it stays up a moment.
            if (std::ranges::find(seen, item->data) != seen.end()) continue;
            // Pressed a moment after it shows, as a person would.
            if (++shown_ticks < 5) break;
            shown_ticks = 0;
            // Noted before the click, so that the same dialog is not pressed again while it is
            // still closing.
            seen.push_back(item->data);
            // The first dialog, for saving, is accepted; the second, for opening, is cancelled.
            GtkWidget* button = gtk_dialog_get_widget_for_response(
                GTK_DIALOG(item->data), answered == 0 ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            if (button) gtk_button_clicked(GTK_BUTTON(button));
            ++answered;
            break;
        }
        // Reached after each break as well, so the list is freed on every tick.
        g_list_free(windows);
    });
    ASSERT_FALSE(r.is_null()) << "the page did not report";
    // Accepting without typing gives back the suggested folder and file name unchanged.
    EXPECT_EQ(r["save"], documents + "/kestrelbloom-diagnostics.json");
    // Cancelling is not an error: the call resolves with null, and the page has to expect that.
    EXPECT_EQ(r["cancelled"], nullptr);
    EXPECT_EQ(r["refused"], "plugin:dialog|ask not allowed on window main");
    EXPECT_EQ(answered, 2);
}

}  // namespace
}  // namespace kb::framework
