// Native open and save dialogs. They are modal to the window and leave the event loop running:
// the call is answered when the user closes the dialog.
#include <gtk/gtk.h>

#include "framework/desktop.hpp"
#include "framework/plugin_args.hpp"

namespace kb::framework {
namespace {

// What the response handler needs after start_dialog has returned. The responder is a copy because
// the call is answered later, and `multiple` fixes the shape of the answer: a list or a single
// path. It is allocated with new and deleted by the signal connection's destroy notification.
struct DialogCall {
    Responder responder;
    bool multiple = false;
};

// `options` has been read whole through the reader, so no text in it holds a NUL.
void add_filters(GtkFileChooser* chooser, std::string_view command, const nlohmann::json& options) {
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& entry : *it) {
        // A malformed entry is skipped and does not fail the call. In the same way, a name or an
        // extension list of the wrong type is left out of its filter.
        if (!entry.is_object()) continue;
        PluginArgs fields(command, entry);
        GtkFileFilter* filter = gtk_file_filter_new();
        if (auto name = fields.optional_text("name"); name && *name) gtk_file_filter_set_name(filter, (*name)->c_str());
        if (auto extensions = fields.texts("extensions"); extensions) {
            for (const std::string& extension : *extensions) {
                // Patterns are case-sensitive; ".ZIP" and ".zip" are the same file type.
                std::string lower = extension, upper = extension;
                // The ASCII functions ignore the locale and leave bytes above 127 alone, so UTF-8
                // text in an extension stays intact.
                for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
                for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
                gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
                // "zip" yields "*.zip" and "*.ZIP"; "001" has no letters, so both forms are equal
                // and one pattern is enough.
                if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
}

// Reads and checks the options before any GTK object exists, so a bad argument is rejected without
// a dialog appearing and with nothing to release. After that it builds the dialog, connects the
// response handler and returns; the handler resolves the call.
void start_dialog(App& app, Invocation& call, bool save) {
    auto given = PluginArgs(call.command, call.args).value("options");
    if (!given) return call.responder.reject(given.error());
    // Missing options, or options that are not a record, become an empty record, so the defaults
    // apply: no title, one file, no starting path.
    const nlohmann::json options = *given && (*given)->is_object() ? **given : nlohmann::json::object();
    PluginArgs fields(call.command, options);
    auto title = fields.optional_text("title");
    auto directory = fields.flag("directory");
    auto multiple = fields.flag("multiple");
    auto default_path = fields.optional_text("defaultPath");
    if (!title || !directory || !multiple || !default_path) {
        // When several options are wrong, the first in the order title, directory, multiple,
        // defaultPath is reported.
        call.responder.reject(!title ? title.error() : !directory ? directory.error()
                                                     : !multiple  ? multiple.error()
                                                                  : default_path.error());
        return;
    }
    // Saving takes precedence: `directory` has an effect only when opening.
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    Window* owner = app.window(call.window);
    // If the calling window is not found, the dialog is shown without a parent.
    GtkWindow* parent = owner ? GTK_WINDOW(owner->native_handle()) : nullptr;
    const char* accept = save ? "_Save" : *directory ? "_Select" : "_Open";
    // The underscore marks the mnemonic letter of each button. The new dialog's reference belongs
    // to this code and is released in the response handler.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title->value_or("").c_str(), parent, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // GTK does not allow multiple selection in save mode, so the option is ignored there. The same
    // expression fills DialogCall below, and the two must agree for the answer to have the right
    // shape.
    gtk_file_chooser_set_select_multiple(chooser, !save && *multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (*default_path && !(*default_path)->empty()) {
        std::string path = **default_path;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (save) {
            gchar* folder = g_path_get_dirname(path.c_str());
            gchar* name = g_path_get_basename(path.c_str());
            // "/home/u/report.pdf" opens /home/u and suggests "report.pdf". For a bare
            // "report.pdf" the folder part is ".", which depends on the process's working
            // directory, so only the name is used.
            if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
            gtk_file_chooser_set_current_name(chooser, name);
            g_free(folder);
            g_free(name);
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) add_filters(chooser, call.command, options);

    // The handler must be connected before the dialog is shown. The unary plus turns the lambda
    // into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* pending = static_cast<DialogCall*>(data);
            nlohmann::json answer;  // null when the user cancelled
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                nlohmann::json paths = nlohmann::json::array();
                for (GSList* item = files; item; item = item->next) {
                    paths.push_back(static_cast<const char*>(item->data));
                    // The list and each name in it belong to the caller: a name is freed once the
                    // JSON array has copied it, and the list nodes after the loop.
                    g_free(item->data);
                }
                g_slist_free(files);
                // With `multiple`, a single choice is still a list, ["/a/b.txt"]; without it the
                // answer is the bare text "/a/b.txt".
                if (pending->multiple) answer = paths;
                else if (!paths.empty()) answer = paths[0];
            }
            // File names on Linux need not be UTF-8; json_text writes such names with replacement
            // characters where a plain dump would throw.
            pending->responder.resolve(json_text(answer));
            // Gives up the reference taken at creation, so it comes after the last use of the
            // dialog.
            g_object_unref(dialog);
        }),
        new DialogCall{call.responder, !save && *multiple},
        [](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Plugin dialog_plugin() {
    return {"dialog", [](Desktop& desktop) -> Result<bool> {
                App& app = desktop.app;
                // Registered as handlers, not as commands that return their result, because the
                // answer comes only when the dialog closes. `app` is captured by reference and
                // must outlive the handlers.
                app.bridge().add_plugin_handler("plugin:dialog|open", [&app](Invocation& call) { start_dialog(app, call, false); });
                app.bridge().add_plugin_handler("plugin:dialog|save", [&app](Invocation& call) { start_dialog(app, call, true); });
                return true;
            }};
}

}  // namespace kb::framework
