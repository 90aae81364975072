/*
 * Turns one request file into one result file by passing it through a chain of checks, each
 * relying on the ones before. The path is tied to the already opened requests folder first, then
 * the content is parsed, then its session and tag are checked, and only then are its ids used to
 * derive file names. After the rename the request counts as taken, and the id is remembered in the
 * caller's HelperServing. From there on, an execution error travels inside the result, while a
 * returned failure means that the result could not be written.
 */
#include "elevated_helper/request_processing.hpp"

#include <algorithm>

#include "elevated_helper/helper_protocol.hpp"
#include "elevated_helper/request_execution.hpp"
#include "model/errors.hpp"
#include "model/helper_documents_json.hpp"
#include "model/json_reader.hpp"
#include "platform/system.hpp"

namespace kb {

namespace {

// Reads in chunks until a read returns zero bytes, which marks the end, so an empty file gives an
// empty string. A read error drops the part already gathered, and a caller does not get half a
// document to parse.
Result<std::string> read_whole(fs::File& file) {
    std::string text;
    std::byte buffer[65536];
    for (;;) {
        auto n = file.read(buffer);
        if (!n) return fail(io_error_to_text(n.error()));
        if (*n == 0) return text;
        text.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

// An inode number is unique only within its device, so both must match before two lookups count as
// the same folder.
bool same_file(const fs::FileInfo& a, const fs::FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace

ElevatedHelperResult make_elevated_helper_result(const std::string& request_id, std::vector<HelperInstallResultItem> items,
                                                 const std::optional<std::string>& error) {
    ElevatedHelperResult result;
    result.requestId = request_id;
    result.error = error;
    // An error outranks the items: the status is "failed" even if all of them verified. The items
    // are inspected here, before they are moved into the result below.
    if (error) result.status = "failed";
    else result.status = has_unverified_result_item(items) ? "needs-attention" : "completed";
    result.items = std::move(items);
    return result;
}

Status process_elevated_request(const fs::Path& request_path, const fs::Path& app_data, const fs::Dir& requests,
                                const std::string& session_id, const std::string& secret, HelperServing& serving) {
    // Both paths are resolved before they are compared, so links or odd spellings in either cannot
    // make the parent test pass or fail wrongly.
    auto request_file = fs::canonical(request_path);
    if (!request_file) return fail("Could not locate elevated install request: " + io_error_to_text(request_file.error()));
    auto folder = fs::canonical(helper_requests_dir(app_data));
    if (!folder) return fail("Could not resolve helper request directory: " + io_error_to_text(folder.error()));
    // The folder the path names now must still be the one the mode opened.
    auto named = fs::status(*folder);
    auto opened = requests.info();
    if (!request_file->has_parent_path() || request_file->parent_path() != *folder || !named || !opened ||
        !same_file(*named, *opened))
        return fail("Elevated helper request is outside Kestrelbloom app data.");

    // From here the file is reached by its bare name through the open folder handle, so a later
    // change to the folder's path does not redirect the read, the rename or the result.
    const std::string file_name = fs::entry_name(*request_file);
    auto file = requests.open_read(file_name);
    if (!file) return fail(io_error_to_text(file.error()));
    auto bytes = read_whole(*file);
    if (!bytes) return fail(bytes.error());
    // Closed before the rename below, because some systems refuse to rename a file that is still
    // open.
    file->close();
    auto request = parse_elevated_helper_request(*bytes);
    if (!request) return fail("Elevated install request is malformed: " + json_error_to_text(request.error()));

    // The secret's form is checked before it is used to compute a tag. The tag is computed afresh
    // from the parsed request and compared with the one the request carries, so a changed field
    // that the tag covers ends here.
    if (!is_helper_secret(secret)) return fail("Elevated helper authentication secret is invalid.");
    if (request->sessionId != session_id) return fail("Elevated install request belongs to another session.");
    auto expected = compute_request_auth_tag(*request, secret);
    if (!expected) return fail(expected.error());
    if (!auth_tags_equal(*expected, request->authTag)) return fail("Elevated install request authentication failed.");

    // The ids dictate the one name the request may have; its derived names are then plain
    // names inside the folder too.
    const std::string dictated = helper_request_name(request->sessionId, request->requestId);
    auto dictated_file = fs::canonical(fs::entry_path(*folder, dictated));
    if (!dictated_file) return fail("Could not resolve elevated install request: " + io_error_to_text(dictated_file.error()));
    // Both comparisons are needed: a link bearing the dictated name could resolve to the same
    // file, yet the file's own name would still differ from the dictated one.
    if (*dictated_file != *request_file || dictated != file_name)
        return fail("Elevated helper request filename does not match its ID.");

    // The rename below keeps two helpers from running one file; a copy of an answered request
    // is another file, and only the memory of what was served refuses it.
    auto now = sys::unix_time_seconds();
    if (!now) return fail(now.error());
    // Forgets ids whose time has passed, so the map does not grow for as long as the helper runs.
    // An entry whose second equals the current one is kept.
    std::erase_if(serving.served_until, [&](const auto& served) { return served.second < *now; });
    if (serving.served_until.contains(request->requestId))
        return fail("Elevated install request was already answered; a request runs only once.");

    const std::string running = helper_running_name(request->sessionId, request->requestId);
    if (auto claimed = requests.rename_replace(file_name, running); !claimed)
        return fail("Elevated install request was already consumed: " + io_error_to_text(claimed.error()));
    // Recorded only after the rename worked, so a failed claim does not mark the id as served. The
    // later of the two times counts: with a creation time of 1100 and a clock at 1000, the id is
    // kept until 1100 plus the maximum age, not 1000 plus it.
    serving.served_until[request->requestId] = std::max(*now, request->createdAt) + kHelperRequestMaxAgeSeconds;

    auto execution = execute_elevated_request(*request, app_data, serving.protected_roots(), serving.app_data_owner);
    auto result = make_elevated_helper_result(request->requestId, std::move(execution.items), execution.error);
    // The result is written before the running file is removed, so a poller that no longer sees
    // the running file can already find the answer. If writing fails, the running file stays.
    if (auto written = write_elevated_helper_result_in(requests, helper_result_name(request->sessionId, request->requestId),
                                                       result, serving.app_data_owner);
        !written)
        return written;
    (void)requests.remove_file(running);
    return {};
}

// Starts with an empty memory of served ids and drops it on return. A caller that handles several
// requests in a row needs the other overload, with one HelperServing kept across the calls.
Status process_elevated_request(const fs::Path& request_path, const fs::Path& app_data, const fs::Dir& requests,
                                const std::string& session_id, const std::string& secret) {
    HelperServing serving;
    return process_elevated_request(request_path, app_data, requests, session_id, secret, serving);
}

}  // namespace kb
