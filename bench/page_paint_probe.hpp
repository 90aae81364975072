#pragma once
// What both window programs of the page benchmark (the program's window and the bare web view)
// measure with: one paint probe run in the page before its own scripts, and the toolkit's marks
// of the start. Everything is printed as milliseconds since the Unix epoch, so the benchmark can
// put the two processes' lines on the one clock it started them by.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kb::bench {

// Prints, when the first Discover card has been painted, that moment: "first cards painted at
// <ms>", then the page's own marks of its start as one JSON object: "page marks {...}".
inline constexpr const char* kPaintProbeScript = R"js((() => {
  const epoch = (ms) => Number((performance.timeOrigin + ms).toFixed(1));
  const marks = { navigationStart: epoch(0), documentStart: epoch(performance.now()) };
  // The parse's end, and the page's first two kinds of element made by script: Vue's template
  // element when its code is evaluated, then the first element it renders.
  document.addEventListener('readystatechange', () => {
    marks[`ready_${document.readyState}`] ??= epoch(performance.now());
  });
  const create = Document.prototype.createElement;
  Document.prototype.createElement = function (name, ...rest) {
    const key = String(name).toLowerCase() === 'template' ? 'scriptRunning' : 'renderStart';
    marks[key] ??= epoch(performance.now());
    if (marks.scriptRunning !== undefined && marks.renderStart !== undefined) Document.prototype.createElement = create;
    return create.call(this, name, ...rest);
  };
  const observer = new MutationObserver(() => {
    if (marks.mounted === undefined && document.querySelector('#app > *')) marks.mounted = epoch(performance.now());
    if (!document.querySelector('.discover-card')) return;
    observer.disconnect();
    marks.cardInserted = epoch(performance.now());
    // The frame that holds the card is painted before the next frame starts.
    requestAnimationFrame((frame) => requestAnimationFrame((now) => {
      console.info(`first cards painted at ${epoch(now).toFixed(1)}`);
      marks.cardFrame = epoch(frame);
      marks.cards = document.querySelectorAll('.discover-card').length;
      const navigation = performance.getEntriesByType('navigation')[0];
      if (navigation) {
        marks.documentResponse = epoch(navigation.responseEnd);
        marks.domContentLoaded = epoch(navigation.domContentLoadedEventEnd);
      }
      console.info(`page marks ${JSON.stringify(marks)}`);
    }));
  });
  observer.observe(document, { childList: true, subtree: true });
})();)js";

inline double epoch_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// "host mark <name> at <ms>" on standard error.
inline void host_mark(const char* name) { std::fprintf(stderr, "host mark %s at %.1f\n", name, epoch_ms()); }

// Each mark is printed the first time only.
inline void mark_once(std::string_view name) {
    static std::vector<std::string_view> printed;
    if (std::ranges::find(printed, name) != printed.end()) return;
    printed.push_back(name);
    host_mark(std::string(name).c_str());
}

// Marks `name` when `signal` of an object of `type` is first emitted.
inline void mark_signal(GType type, const char* signal, const char* name) {
    g_signal_add_emission_hook(
        g_signal_lookup(signal, type), 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
            mark_once(static_cast<const char*>(data));
            return TRUE;
        },
        const_cast<char*>(name), nullptr);
}

// Marks the toolkit's steps of the start: the display opened (the toolkit initialised), the first
// web process asked for, the window mapped, and the page's load started, committed (its document
// answered) and finished. Works before the toolkit is initialised.
inline void mark_toolkit_steps() {
    for (GType type : {WEBKIT_TYPE_WEB_CONTEXT, WEBKIT_TYPE_WEB_VIEW, GTK_TYPE_WINDOW, GDK_TYPE_DISPLAY_MANAGER})
        g_type_class_ref(type);
    mark_signal(GDK_TYPE_DISPLAY_MANAGER, "display-opened", "display-opened");
    mark_signal(WEBKIT_TYPE_WEB_CONTEXT, "initialize-web-extensions", "web-process-asked");
    g_signal_add_emission_hook(
        g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
            if (GTK_IS_WINDOW(g_value_get_object(&values[0]))) mark_once("window-mapped");
            return TRUE;
        },
        nullptr, nullptr);
    g_signal_add_emission_hook(
        g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
            switch (static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]))) {
            case WEBKIT_LOAD_STARTED: mark_once("load-started"); break;
            case WEBKIT_LOAD_COMMITTED: mark_once("load-committed"); break;
            case WEBKIT_LOAD_FINISHED: mark_once("load-finished"); break;
            default: break;
            }
            return TRUE;
        },
        nullptr, nullptr);
}

}  // namespace kb::bench
