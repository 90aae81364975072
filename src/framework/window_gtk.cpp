// The window on GTK 3 with a WebKitGTK 4.1 web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>

#include "framework/call_text.hpp"
#include "framework/window.hpp"
#include "model/json_reader.hpp"

namespace kb::framework {
namespace {

// The page's side of the bridge, injected before any script of the page runs. Calls resolve
// with the command's JSON result and reject with its error sentence, a plain string.
constexpr const char* kBridgeScript = R"js((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrelbloom;
  if (!channel || window.kestrelbloom) return;
  const handlers = new Map();
  let nextHandler = 1;
  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  async function invoke(cmd, args = {}) {
    const message = isBytes(args) ? { cmd: String(cmd), bytes: true } : { cmd: String(cmd), args: args ?? {} };
    const reply = JSON.parse(await channel.postMessage(JSON.stringify(message)));
    if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
    return reply.ok;
  }
  async function listen(event, handler) {
    const id = nextHandler++;
    handlers.set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return async () => {
      if (!handlers.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }
  Object.defineProperty(window, "__KB_DISPATCH_EVENT__", {
    value: (id, event) => {
      const handler = handlers.get(id);
      if (handler) handler(event);
    },
  });
  Object.defineProperty(window, "kestrelbloom", { value: Object.freeze({ invoke, listen }) });
})();)js";

// Must equal the name the bridge script looks up in `messageHandlers` and the detail of the signal
// connected in `create`.
constexpr const char* kMessageHandler = "kestrelbloom";

// Invalid UTF-8 is written as the replacement character. The default handler would throw, and this
// runs inside callbacks from the main loop.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Owns one reference to each object. Whoever takes an entry out of use, `answer` or the
// destructor, has to release both.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
};

}  // namespace

// The window's state behind the public class. Signal and scheme handlers receive it as a bare
// pointer, while work posted to the main loop holds a weak one, so queued work does not keep a
// dropped window alive.
struct Window::Impl : std::enable_shared_from_this<Impl> {
    WindowOptions options;
    Bridge* bridge = nullptr;
    // `window` and `view` become null when the widget is destroyed, and the public methods test
    // for that. `context` and `content` are references of our own and last until the destructor.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The last state the toolkit reported; until the first event it is zero, so the window counts
    // as neither minimized nor maximized.
    GdkWindowState state = GdkWindowState(0);
    bool closed = false;
    std::vector<std::function<void()>> closed_callbacks;
    // Answers name their call by this number and not by a pointer, so a late or repeated answer
    // simply finds no entry.
    std::uint64_t next_call = 1;
    std::map<std::uint64_t, PendingReply> pending;
    // Handler ids as the page numbered them, by event. `std::less<>` lets `unlisten` look up a
    // `string_view` without building a string.
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> listeners;

    ~Impl() {
        // Calls still waiting are rejected, so that their promises in the page do not stay
        // pending.
        for (auto& [id, call] : pending) {
            webkit_script_message_reply_return_error_message(call.reply, "The window closed.");
            webkit_script_message_reply_unref(call.reply);
            g_object_unref(call.context);
        }
        // The handlers are disconnected first, because destroying the widget emits "destroy",
        // which would otherwise enter `closed_now` while this object is being torn down. After an
        // ordinary close `window` is already null.
        if (window) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
        }
        // If `create` fails at the message handler, `content` and `context` exist although
        // `window` does not, so each is tested for itself.
        if (content) {
            g_signal_handlers_disconnect_by_data(content, this);
            g_object_unref(content);
        }
        if (context) g_object_unref(context);
    }

    // Matches whole names only; a permission is not a prefix or a pattern.
    bool allows(std::string_view command) const {
        return std::ranges::find(options.permissions, command) != options.permissions.end();
    }

    // Runs `task` on the main thread from its loop; dropped when the window is gone by then.
    static void on_main_thread(std::weak_ptr<Impl> weak, std::function<void(Impl&)> task) {
        // A heap copy that the idle source owns. GLib calls the deleter when it drops the source,
        // so the copy is freed whether or not the window still existed.
        struct Posted {
            std::weak_ptr<Impl> weak;
            std::function<void(Impl&)> task;
        };
        // GLib allows this call from any thread. Default priority puts the task level with
        // ordinary events instead of behind them, and even a call from the main thread runs it
        // later, not at once.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* posted = static_cast<Posted*>(data);
                // The locked pointer keeps the object alive until the task returns, even if the
                // task drops the window.
                if (auto impl = posted->weak.lock()) posted->task(*impl);
                return G_SOURCE_REMOVE;
            },
            new Posted{std::move(weak), std::move(task)}, [](gpointer data) { delete static_cast<Posted*>(data); });
    }

    // Sends the outcome of one call back to the page and releases what `take_call` kept for it.
    // The entry leaves the map first, so a second answer to the same id is ignored.
    void answer(std::uint64_t id, const Answer& answer) {
        auto it = pending.find(id);
        if (it == pending.end()) return;
        PendingReply call = it->second;
        pending.erase(it);
        // A successful text is already JSON and is inserted as it stands, while an error is a
        // plain sentence that needs quoting: 3 gives {"ok":3}, and no file gives {"err":"no
        // file"}.
        std::string reply = answer.ok ? "{\"ok\":" + answer.text + "}"
                                      : "{\"err\":" + json_text(answer.text) + "}";
        JSCValue* value = jsc_value_new_string(call.context, reply.c_str());
        webkit_script_message_reply_return_value(call.reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(call.reply);
        g_object_unref(call.context);
    }

    // Turns one message of the page into an `Invocation` for the bridge. Every refusal goes
    // through the responder, so that the page's promise is settled in each case.
    void take_call(JSCValue* message, WebKitScriptMessageReply* reply) {
        const std::uint64_t id = next_call++;
        // Both references are needed because the answer may come long after this signal handler
        // has returned.
        pending[id] = PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
        std::weak_ptr<Impl> weak = weak_from_this();
        // Whichever thread answers, the reply passes through the main loop before it touches
        // `pending` or WebKit. The refusals below take the same way and so arrive after this
        // method has returned.
        Responder responder([weak, id](Answer a) {
            on_main_thread(weak, [id, a = std::move(a)](Impl& impl) { impl.answer(id, a); });
        });

        // Only documents of the app scheme reach the host.
        const char* uri = webkit_web_view_get_uri(view);
        // The slash belongs to the test: without it a host that merely begins with "localhost",
        // such as "localhostx", would match.
        if (!uri || !std::string_view(uri).starts_with(std::string(kAppOrigin) + "/")) {
            responder.reject("Calls are accepted only from the application's own page.");
            return;
        }
        // The string is newly allocated and must be freed on every path.
        char* text = jsc_value_to_string(message);
        // Parsing and copying a value recurse: a call nested deeper than the readers' limit
        // is refused before either.
        if (text && exceeds_json_nesting_limit(text)) {
            g_free(text);
            responder.reject(std::string(kRequestTooDeep));
            return;
        }
        // Copied so that the C string can be freed before the several returns below.
        const std::string call_text(text ? text : "");
        g_free(text);
        nlohmann::json call = nlohmann::json::parse(call_text, nullptr, false);
        // If the text does not parse, an argument that could not be decoded gets its own sentence.
        // Otherwise the discarded value goes on, is not an object, and is refused as naming no
        // command.
        if (call.is_discarded()) {
            if (auto refused = undecodable_argument(call_text)) {
                responder.reject(refused->sentence);
                return;
            }
        }
        // The order matters: indexing a value that is not an object would throw.
        if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
            responder.reject("The call names no command.");
            return;
        }
        Invocation invocation;
        invocation.command = call["cmd"].get<std::string>();
        invocation.window = options.config.label;
        // The script announces a binary argument by the flag alone, without its content; any
        // `args` sent along are then ignored. Missing or null `args` leave the invocation's
        // default.
        if (call.contains("bytes") && call["bytes"].is_boolean() && call["bytes"].get<bool>())
            invocation.bytes_payload = true;
        else if (call.contains("args") && !call["args"].is_null())
            invocation.args = std::move(call["args"]);
        // Moved only after the refusals above, which still use the local responder; from here on a
        // refusal must go through `invocation.responder`.
        invocation.responder = std::move(responder);
        // The framework's operations are gated by the window's permissions; the program's own
        // commands are not.
        if (invocation.command.starts_with("plugin:") && !allows(invocation.command)) {
            // The script's own `listen` passes this gate too: without "plugin:event|listen" among
            // the permissions its promise is rejected with this sentence.
            invocation.responder.reject(invocation.command + " not allowed on window " + options.config.label);
            return;
        }
        bridge->invoke(std::move(invocation));
    }

    // Answers a request of the app scheme from the embedded assets, with an error when the asset
    // is missing or its bytes cannot be produced.
    void serve(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const EmbeddedAsset* asset = find_asset(options.assets, path ? path : "/");
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", path ? path : "/");
            // The call does not take the error over, so it is freed here.
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto bytes = asset_bytes(*asset);
        if (!bytes) {
            // The literal form is used because the message is not a format string; a percent sign
            // in it would otherwise be interpreted.
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, bytes.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const gsize size = bytes->size();
        // `bytes` ends with this method while WebKit may read the stream later, so the content is
        // copied and the `GBytes` owns the copy. An empty asset gives a null pointer with size 0,
        // which is allowed.
        GBytes* data = g_bytes_new_take(g_memdup2(bytes->data(), size), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        std::string content_type(asset->mime_type);
        // Names the encoding so that the web view need not guess it: "text/css" becomes "text/css;
        // charset=utf-8".
        if (content_type.starts_with("text/") || content_type == "image/svg+xml") content_type += "; charset=utf-8";
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type.c_str());
        // Compares the asset's own type, since `content_type` now has the charset appended and
        // would never equal "text/html".
        if (asset->mime_type == "text/html")
            soup_message_headers_append(headers, "Content-Security-Policy", options.content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // The response holds the stream and the stream holds the bytes, so dropping the local
        // references leaves them alive for as long as WebKit needs them.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(data);
    }

    // True tells WebKit that the decision has been made here; false leaves it to the default
    // handling.
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        // A link or script that asks for a new window gets none, whatever its address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string_view uri = webkit_uri_request_get_uri(request);
        // The window shows only the application's own page; a page elsewhere would reach the bridge.
        if (uri.starts_with(std::string(kAppOrigin) + "/") || uri == "about:blank") return false;
        webkit_policy_decision_ignore(decision);
        return true;
    }

    // Runs when the widget is destroyed, and the flag makes any repeat do nothing. The pointers
    // are cleared before the callbacks, so a callback that uses the window already finds it
    // closed.
    void closed_now() {
        if (closed) return;
        closed = true;
        window = nullptr;
        view = nullptr;
        // Moved into a local first, so that the loop reads no member of this object while the
        // callbacks run.
        auto callbacks = std::move(closed_callbacks);
        for (auto& callback : callbacks) callback();
    }

    // Sends one event to each handler the page registered for it. It must run on the main thread,
    // which `emit` sees to.
    void deliver(const std::string& event, const nlohmann::json& payload) {
        auto it = listeners.find(event);
        if (it == listeners.end() || !view) return;
        const std::string body = json_text({{"event", event}, {"payload", payload}});
        // Evaluation is asynchronous, so a handler that listens or unlistens cannot change this
        // list during the loop.
        for (std::uint64_t handler : it->second) {
            // JSON text is also a valid script expression, so it is inserted directly as the
            // argument: handler 3 of "done" with payload 5 is called with (3,
            // {"event":"done","payload":5}). The test in front covers a document without the
            // bridge script.
            std::string script = "window.__KB_DISPATCH_EVENT__ && window.__KB_DISPATCH_EVENT__(" +
                                 std::to_string(handler) + ", " + body + ");";
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }
};

Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// If a posted task is running, it holds a second reference, and the destruction of `Impl` waits
// until it ends.
Window::~Window() { impl_.reset(); }

Result<std::unique_ptr<Window>> Window::create(WindowOptions options, Bridge& bridge) {
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->bridge = &bridge;
    // Handed to the C callbacks as user data. The address stays the same when the shared pointer
    // is moved into the `Window` at the end.
    Impl* self = impl.get();

    // The cache directory is used only together with a data directory.
    WebKitWebsiteDataManager* data =
        self->options.data_directory.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", self->options.data_directory.c_str(),
                                              "base-cache-directory", self->options.cache_directory.c_str(), nullptr);
    self->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const std::string scheme(kAppScheme);
    // The scheme must be known to the context before the page is loaded, as the very first request
    // already uses it.
    webkit_web_context_register_uri_scheme(
        self->context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer user) { static_cast<Impl*>(user)->serve(request); }, self, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    self->content = webkit_user_content_manager_new();
    // Top frame only, so embedded frames get no bridge object. It is added ahead of the init
    // scripts, which can therefore find `window.kestrelbloom` in place.
    WebKitUserScript* bridge_script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self->content, bridge_script);
    webkit_user_script_unref(bridge_script);
    for (const std::string& source : self->options.init_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(self->content, script);
        webkit_user_script_unref(script);
    }
    // The null world name selects the page's default script world, the same one the bridge script
    // runs in.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content, kMessageHandler, nullptr))
        return fail("The window's command bridge could not be set up.");
    // The part behind the two colons limits the signal to this handler's name. Returning TRUE
    // tells WebKit that the reply is taken care of, though it may be sent later.
    g_signal_connect(self->content, "script-message-with-reply-received::kestrelbloom",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer user) -> gboolean {
                         static_cast<Impl*>(user)->take_call(message, reply);
                         return TRUE;
                     }),
                     self);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The context and the content manager can be given to a web view only at construction, so both
    // must be complete by now.
    self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context, "user-content-manager",
                                              self->content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(self->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer user) -> gboolean {
                         return static_cast<Impl*>(user)->decide_policy(decision, type);
                     }),
                     self);
    // Returning no widget refuses the new view.
    g_signal_connect(self->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // Each document numbers its handlers from 1 again, so an id left from the previous page could
    // reach the wrong handler of the new one. Clearing at the commit lets the old page keep its
    // listeners until it is really replaced.
    g_signal_connect(self->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer user) {
                         // A new document starts with no listeners of its own.
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(user)->listeners.clear();
                     }),
                     self);

    const WindowConfig& config = self->options.config;
    self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(self->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self->window), static_cast<gint>(config.width),
                                static_cast<gint>(config.height));
    // Only the minimum size is flagged as set; the other fields, all zero, are ignored.
    GdkGeometry limits{};
    limits.min_width = static_cast<gint>(config.min_width);
    limits.min_height = static_cast<gint>(config.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    const WindowIcon& icon = self->options.icon;
    // Each pixel takes four bytes, so a 32 by 32 icon needs exactly 4096; with any other amount
    // the window gets no icon. The cast comes first so that the product is computed in `size_t`.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        // The pixbuf refers to these pixels without copying them, so they must stay in place as
        // long as the icon is in use.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(self->window), pixbuf);
        g_object_unref(pixbuf);
    }
    // The container takes over the view's floating reference, so the view is destroyed with the
    // window and the destructor does not release it separately.
    gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
    g_signal_connect(self->window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer user) -> gboolean {
                         static_cast<Impl*>(user)->state = event->new_window_state;
                         // FALSE lets the toolkit's other handlers see the event too.
                         return FALSE;
                     }),
                     self);
    // Reached whether the user closes the window or `close` does.
    g_signal_connect(self->window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer user) { static_cast<Impl*>(user)->closed_now(); }), self);

    // "index.html" is appended to the origin behind a slash, the form that `decide_policy` and
    // `take_call` accept. Loading comes last, when all handlers are connected.
    const std::string url = std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(self->view, url.c_str());
    return std::unique_ptr<Window>(new Window(std::move(impl)));
}

const std::string& Window::label() const { return impl_->options.config.label; }

void* Window::native_handle() const { return impl_->window; }

void Window::show() {
    if (impl_->window) gtk_widget_show_all(impl_->window);
}

void Window::close() {
    // Only requests the close, as the title bar's button does. The pointers are cleared later,
    // when "destroy" arrives.
    if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

void Window::on_closed(std::function<void()> callback) {
    // After the close no signal will come any more, so a late callback is run at once instead of
    // being stored.
    if (impl_->closed) callback();
    else impl_->closed_callbacks.push_back(std::move(callback));
}

Status Window::unminimize() {
    if (!impl_->window) return fail("The window is closed.");
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
    return {};
}

Status Window::set_focus() {
    if (!impl_->window) return fail("The window is closed.");
    gtk_window_present(GTK_WINDOW(impl_->window));
    return {};
}

void Window::toggle_maximize() {
    if (!impl_->window) return;
    // The choice follows the last reported state, not a query of the window system.
    if (is_maximized()) gtk_window_unmaximize(GTK_WINDOW(impl_->window));
    else gtk_window_maximize(GTK_WINDOW(impl_->window));
}

std::string Window::title() const {
    const char* title = impl_->window ? gtk_window_get_title(GTK_WINDOW(impl_->window)) : nullptr;
    return title ? title : "";
}

bool Window::is_minimized() const { return (impl_->state & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool Window::is_maximized() const { return (impl_->state & GDK_WINDOW_STATE_MAXIMIZED) != 0; }
bool Window::is_focused() const { return impl_->window && gtk_window_is_active(GTK_WINDOW(impl_->window)); }
bool Window::is_visible() const { return impl_->window && gtk_widget_get_visible(impl_->window); }

double Window::scale_factor() const { return impl_->window ? gtk_widget_get_scale_factor(impl_->window) : 1.0; }

WindowSize Window::inner_size() const {
    if (!impl_->view) return {};
    // The toolkit measures in logical pixels: 800 by 600 at scale 2 is reported as 1600 by 1200.
    // The view's area is taken, so decorations are not included.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(impl_->view));
    return {gtk_widget_get_allocated_width(GTK_WIDGET(impl_->view)) * scale,
            gtk_widget_get_allocated_height(GTK_WIDGET(impl_->view)) * scale};
}

WindowSize Window::outer_size() const {
    if (!impl_->window) return {};
    // There is no `GdkWindow` until the widget has been realized; the size is then zero by zero.
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    if (!gdk) return {};
    GdkRectangle frame{};
    // The frame extents include the window manager's decorations, which is what sets this apart
    // from `inner_size`.
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = gtk_widget_get_scale_factor(impl_->window);
    return {frame.width * scale, frame.height * scale};
}

void Window::listen(std::string event, std::uint64_t handler) {
    auto& handlers = impl_->listeners[std::move(event)];
    // A repeated id is dropped, since it would make the handler run twice for each event.
    if (std::ranges::find(handlers, handler) == handlers.end()) handlers.push_back(handler);
}

void Window::unlisten(std::string_view event, std::uint64_t handler) {
    auto it = impl_->listeners.find(event);
    if (it == impl_->listeners.end()) return;
    // An emptied list stays in the map; `deliver` then has nothing to loop over.
    std::erase(it->second, handler);
}

void Window::emit(std::string event, nlohmann::json payload) {
    // The shared pointer is passed on as a weak one and the data is moved into the task, so
    // nothing of the caller's has to outlive this call. Listeners are looked up when the task
    // runs, not now.
    Impl::on_main_thread(impl_, [event = std::move(event), payload = std::move(payload)](Impl& impl) {
        impl.deliver(event, payload);
    });
}

}  // namespace kb::framework
