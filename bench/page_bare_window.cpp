// The floor of the page benchmark's real-window figure: a bare GTK window of the program's size
// with a WebKitGTK web view that loads a static page holding one Discover card, timed by the same
// paint probe as the program's window (bench/page_paint_probe.hpp). No host, no plug-ins, no
// configuration: what any program with a web view waits for before its first card.
#include "page_paint_probe.hpp"

namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestrelbloom</title>
<style>
  body { margin: 0; font-family: system-ui, sans-serif; background: #f4f1ea; color: #1f2328; }
  .discover-card { width: 260px; margin: 32px; padding: 16px; border-radius: 12px; background: #fff;
                   box-shadow: 0 1px 3px rgba(0, 0, 0, 0.15); }
  .discover-card .picture { height: 146px; border-radius: 8px; background: #3b6ea5; }
  .discover-card h3 { margin: 12px 0 4px; font-size: 16px; }
  .discover-card p { margin: 0; font-size: 13px; color: #59636e; }
</style>
</head>
<body>
<div id="app"><article class="discover-card">
  <div class="picture"></div>
  <p>Tape Works</p>
  <h3>Amber Delay 1</h3>
  <p>Amber Delay 1 is a free delay from Tape Works.</p>
</article></div>
</body>
</html>
)html";

}  // namespace

int main(int argc, char** argv) {
    kb::bench::host_mark("main");
    kb::bench::mark_toolkit_steps();
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("page bare window: no display\n", stderr);
        return 2;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* probe = webkit_user_script_new(kb::bench::kPaintProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrelbloom");
    gtk_window_set_default_size(GTK_WINDOW(window), 1680, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
