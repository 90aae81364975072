/*
 * Maps a command name to the code that serves it. A lookup yields a row of one constant table; the
 * row's runner reads its arguments out of CommandArgs and gives the results to call, which either
 * rejects with a decoding error or runs the body and passes its outcome to reply, to be turned
 * into compact JSON. Commands without arguments skip call and go straight to reply. The runners
 * keep no state of their own: a body gets what it works on through the app handle and the decoded
 * arguments.
 */
#include "lib/command_table.hpp"

#include <algorithm>

#include "lib/command_codec.hpp"
#include "lib/commands_archive.hpp"
#include "lib/commands_backups.hpp"
#include "lib/commands_download.hpp"
#include "lib/commands_elevated.hpp"
#include "lib/commands_folder_change.hpp"
#include "lib/commands_install.hpp"
#include "lib/commands_library.hpp"
#include "lib/commands_shell.hpp"

namespace kb {

namespace {

using framework::AppHandle;
using Answer = Result<std::string>;
// Shorthand for the rows. Nothing in this file acts on the kind, so changing it in a row alters
// where the runner executes, not how it decodes or answers.
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;

// Runs `body` with the decoded arguments when every one decoded; otherwise rejects with the
// first failure in argument order (decoding has no side effects, so all may be read).
template <class Body, class... Ts>
Answer call(Body body, Result<Ts>... arguments) {
    // Points into the parameter pack, which lives until call returns, so no text is copied during
    // the search. The comma fold visits the pack from left to right and the null test keeps the
    // first hit: if planId decodes but mode and confirmed both fail, mode's error is reported.
    const std::string* first_error = nullptr;
    ((first_error == nullptr && !arguments ? (first_error = &arguments.error(), 0) : 0), ...);
    // Has to come before the body runs: the dereferences below are valid only once no argument
    // holds an error.
    if (first_error) return fail(*first_error);
    // The values are moved into the body's parameters and matched by position alone. A body must
    // return a Result or a Status, since those are what reply accepts.
    return reply(body(std::move(*arguments)...));
}

// In the order of the command reference; arguments in the order they are decoded.
constexpr CommandEntry kCommands[] = {
    {"accepted_installer_terms", Sync,
     [](const AppHandle&, const CommandArgs&) -> Answer { return reply(Result<bool>(accepted_installer_terms())); }},
    {"apply_folder_change", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // The reads after the lambda must stand in the order of its parameters. planId and mode
         // are both texts, so swapping them would still compile and give each value to the wrong
         // parameter. The lambda can hold app by reference because call runs it before the runner
         // returns.
         return call([&](std::string plan_id, std::string mode, bool confirmed) { return apply_folder_change(app, plan_id, mode, confirmed); },
                     a.text("planId"), a.text("mode"), a.boolean("confirmed"));
     }},
    {"authorize_managed_removal", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string transaction_id, std::string restore_sha256) {
                         return authorize_managed_removal(app, transaction_id, restore_sha256);
                     },
                     a.text("transactionId"), a.text("restoreSha256"));
     }},
    {"clean_staging", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         // A false flag is a decoded value, not a decoding failure, so it reaches the body, which
         // passes it on to the staging cleanup. Success is answered with a number, the bytes
         // removed.
         return call([&](bool confirmed) { return clean_staging(app, confirmed); }, a.boolean("confirmed"));
     }},
    {"compare_collection", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         // The body works from its arguments alone, so the app handle stays unnamed. record_list
         // needs its element type spelled out because a key text cannot tell the template what to
         // decode.
         return call([&](std::vector<std::string> installed_ids, std::vector<CollectionPluginInput> plugins,
                         std::vector<DestinationProfile> profiles) { return compare_collection(installed_ids, plugins, profiles); },
                     a.text_list("installedIds"), a.record_list<CollectionPluginInput>("plugins"),
                     a.record_list<DestinationProfile>("profiles"));
     }},
    {"diagnose_inventory", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::vector<PluginEntry> entries, std::vector<DestinationProfile> profiles) {
                         return diagnose_inventory(app, entries, profiles);
                     },
                     a.record_list<PluginEntry>("entries"), a.record_list<DestinationProfile>("profiles"));
     }},
    {"discard_staged_package", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string path) { return discard_staged_package(app, path); }, a.text("path"));
     }},
    {"download_package", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // The optional hash has two layers: a read that fails rejects the call here, while an
         // empty optional is passed on and is the body's to handle.
         return call([&](std::string url, std::optional<std::string> expected_sha256) {
                         return download_package(app, url, expected_sha256);
                     },
                     a.text("url"), a.optional_text("expectedSha256"));
     }},
    {"download_plugins4free_package", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // source is decoded as one record and comes first, so its error is reported ahead of one
         // in either optional text. Those two share a type, so only their order keeps hash and URL
         // apart.
         return call([&](Plugins4FreeDownloadSource source, std::optional<std::string> expected_sha256,
                         std::optional<std::string> reviewed_artifact_url) {
                         return download_plugins4free_package(app, source, expected_sha256, reviewed_artifact_url);
                     },
                     a.record<Plugins4FreeDownloadSource>("source"), a.optional_text("expectedSha256"),
                     a.optional_text("reviewedArtifactUrl"));
     }},
    {"erase_connected_library_identity", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](bool confirmed) { return erase_connected_library_identity(app, confirmed); }, a.boolean("confirmed"));
     }},
    {"execute_install_transaction", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         // Being Sync, this holds the event-loop thread until the body returns, and no other Sync
         // command starts meanwhile. conflict_policy is passed on as plain text: nothing in this
         // row checks which policy it names.
         return call([&](InstallationPlan plan, std::string conflict_policy, bool confirmed, std::optional<std::string> plugin_id,
                         std::optional<std::string> plugin_name) {
                         return execute_install_transaction(app, plan, conflict_policy, confirmed, plugin_id, plugin_name);
                     },
                     a.record<InstallationPlan>("plan"), a.text("conflictPolicy"), a.boolean("confirmed"),
                     a.optional_text("pluginId"), a.optional_text("pluginName"));
     }},
    {"export_support_diagnostics", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string destination) { return export_support_diagnostics(app, destination); },
                     a.text("destination"));
     }},
    {"extract_archive", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string path) { return extract_archive(app, path); }, a.text("path"));
     }},
    {"greet", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         // greet's value is wrapped because reply takes a Result; the text then goes through the
         // JSON writer like other results.
         return call([&](std::string name) { return Result<std::string>(greet(name)); }, a.text("name"));
     }},
    {"inspect_archive", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         // The optional keeps an absent list apart from an empty one, and the body hands it to the
         // inspection unchanged.
         return call([&](std::string path, std::optional<std::vector<std::string>> recipe_paths) {
                         return inspect_archive(path, recipe_paths);
                     },
                     a.text("path"), a.optional_text_list("recipePaths"));
     }},
    {"launch_elevated_install_helper", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // The list is a single Result: if it fails to decode, the helper is not launched.
         return call([&](std::vector<HelperInstallOperation> operations) { return launch_elevated_install_helper(app, operations); },
                     a.record_list<HelperInstallOperation>("operations"));
     }},
    {"launch_elevated_removal", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](HelperRemoval removal, bool confirmed) { return launch_elevated_removal(app, removal, confirmed); },
                     a.record<HelperRemoval>("removal"), a.boolean("confirmed"));
     }},
    {"list_package_backups", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // Answers an object keyed by plug-in id. reply reaches the map overload of write_result,
         // so the keys come out in the map's sorted order.
         return call([&](std::vector<std::string> plugin_ids) { return list_package_backups(app, plugin_ids); },
                     a.text_list("pluginIds"));
     }},
    {"load_connected_library_identity", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string candidate) { return load_connected_library_identity(app, candidate); }, a.text("candidate"));
     }},
    {"load_destination_profiles", Sync,
     [](const AppHandle& app, const CommandArgs&) { return reply(load_destination_profiles(app)); }},
    {"load_install_history", Sync, [](const AppHandle& app, const CommandArgs&) { return reply(load_install_history(app)); }},
    {"load_inventory", Sync, [](const AppHandle& app, const CommandArgs&) { return reply(load_inventory(app)); }},
    {"maintenance_status", Sync, [](const AppHandle& app, const CommandArgs&) { return reply(maintenance_status(app)); }},
    {"match_catalog", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         // entries is the lambda's own value, so it can be moved on, and it must not be read after
         // that. catalog is only lent to the body.
         return call([&](std::vector<PluginEntry> entries, std::vector<CatalogPlugin> catalog) {
                         return match_catalog(std::move(entries), catalog);
                     },
                     a.record_list<PluginEntry>("entries"), a.record_list<CatalogPlugin>("catalog"));
     }},
    {"package_backup_inventory", Async,
     [](const AppHandle& app, const CommandArgs&) { return reply(package_backup_inventory(app)); }},
    {"persist_inventory", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::vector<PluginEntry> entries) { return persist_inventory(app, entries); },
                     a.record_list<PluginEntry>("entries"));
     }},
    {"plan_archive", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         // The body inspects the archive itself before planning, so no earlier inspect_archive
         // call is needed; a failed inspection becomes the rejection text.
         return call([&](std::string path, std::string destination_key) { return plan_archive(path, destination_key); },
                     a.text("path"), a.text("destinationKey"));
     }},
    {"plan_install_transaction", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         // Both roots are texts, so exchanging them would compile and silently reverse the two.
         return call([&](std::string extraction_root, std::string destination_root, std::vector<std::string> relative_files) {
                         return plan_install_transaction(extraction_root, destination_root, relative_files);
                     },
                     a.text("extractionRoot"), a.text("destinationRoot"), a.text_list("relativeFiles"));
     }},
    {"plan_installations", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         return call([&](std::vector<std::string> plugin_ids, std::vector<CatalogPlugin> catalog) {
                         return plan_installations(plugin_ids, catalog);
                     },
                     a.text_list("pluginIds"), a.record_list<CatalogPlugin>("catalog"));
     }},
    {"plugin_folder_suggestions", Sync,
     [](const AppHandle& app, const CommandArgs&) { return reply(plugin_folder_suggestions(app)); }},
    {"preview_folder_change", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string profile_id, std::string new_path) { return preview_folder_change(app, profile_id, new_path); },
                     a.text("profileId"), a.text("newPath"));
     }},
    {"protected_plugin_paths", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::vector<std::string> paths) { return protected_plugin_paths(app, paths); }, a.text_list("paths"));
     }},
    {"prune_undone_backups", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](bool confirmed) { return prune_undone_backups(app, confirmed); }, a.boolean("confirmed"));
     }},
    {"read_elevated_install_result", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string session_id, std::string request_id) {
                         return read_elevated_install_result(app, session_id, request_id);
                     },
                     a.text("sessionId"), a.text("requestId"));
     }},
    {"remove_package_backups", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string plugin_id) { return remove_package_backups(app, plugin_id); }, a.text("pluginId"));
     }},
    {"save_destination_profiles", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::vector<DestinationProfile> profiles) { return save_destination_profiles(app, profiles); },
                     a.record_list<DestinationProfile>("profiles"));
     }},
    {"save_package_backup", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // Four texts in a row: the compiler cannot notice a swap, so compare the keys with the
         // lambda's parameters when editing. A staged path that cannot be converted is rejected
         // later, in the worker, not while decoding.
         return call([&](std::string plugin_id, std::string plugin_name, std::string expected_sha256, std::string staged_path) {
                         return save_package_backup(app, plugin_id, plugin_name, expected_sha256, staged_path);
                     },
                     a.text("pluginId"), a.text("pluginName"), a.text("expectedSha256"), a.text("stagedPath"));
     }},
    {"scan_folder", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string path) { return scan_folder(app, path); }, a.text("path"));
     }},
    {"stage_package_backup", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // Success has two forms: the staged package as a record, or null when no saved backup
         // matches. Null is therefore an answer, not a rejection.
         return call([&](std::string plugin_id, std::string expected_sha256) {
                         return stage_package_backup(app, plugin_id, expected_sha256);
                     },
                     a.text("pluginId"), a.text("expectedSha256"));
     }},
    {"stage_selected_archive", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         return call([&](std::string path) { return stage_selected_archive(app, path); }, a.text("path"));
     }},
    {"support_diagnostics", Sync, [](const AppHandle& app, const CommandArgs&) { return reply(support_diagnostics(app)); }},
    {"undo_install_transaction", Async,
     [](const AppHandle& app, const CommandArgs& a) {
         // confirmed is decoded last but tested first by the body. A transactionId that fails to
         // decode is still reported ahead of a missing confirmation, since the body does not run
         // until all three have decoded.
         return call([&](std::string transaction_id, std::string restore_sha256, bool confirmed) {
                         return undo_install_transaction(app, transaction_id, restore_sha256, confirmed);
                     },
                     a.text("transactionId"), a.text("restoreSha256"), a.boolean("confirmed"));
     }},
    {"uninstall_scanned_plugin", Sync,
     [](const AppHandle& app, const CommandArgs& a) {
         // One confirmed flag covers the whole list of paths.
         return call([&](std::vector<std::string> paths, bool confirmed) { return uninstall_scanned_plugin(app, paths, confirmed); },
                     a.text_list("paths"), a.boolean("confirmed"));
     }},
    {"verify_install_transaction", Sync,
     [](const AppHandle&, const CommandArgs& a) {
         // Takes the same record type as execute_install_transaction but no app handle, so the
         // plan is all the body is given.
         return call([&](InstallationPlan plan) { return verify_install_transaction(plan); }, a.record<InstallationPlan>("plan"));
     }},
};

}  // namespace

// The span refers to an array with static storage, so it and its rows stay valid for the whole run
// and the caller owns nothing.
std::span<const CommandEntry> command_table() { return kCommands; }

// Walks the table from its start, so the lookup does not rely on the order of the rows. Of two
// rows with the same name, only the first would be found.
const CommandEntry* find_command(std::string_view name) {
    auto found = std::ranges::find(kCommands, name, &CommandEntry::name);
    // The end iterator means no match. Otherwise the result is the address of the table's own row,
    // not of a copy: "greet" gives the greet row, "Greet" gives null.
    return found == std::end(kCommands) ? nullptr : &*found;
}

}  // namespace kb
