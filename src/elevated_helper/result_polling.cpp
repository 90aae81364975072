/*
 * Works out the state of a request from which of its files exist and whether the session's
 * heartbeat is fresh. A result file wins over everything else; without one, a request or running
 * file means pending as long as the helper is alive. The order of the looks matters because the
 * helper may rename, write and remove files between any two of them, which is why the result is
 * looked for both first and last. Accepting a result also clears the files away, so a second call
 * for the same ids will not find it again.
 */
#include "elevated_helper/result_polling.hpp"

#include "elevated_helper/helper_protocol.hpp"
#include "model/errors.hpp"
#include "model/helper_documents_json.hpp"
#include "model/json_reader.hpp"

namespace kb {

namespace {

using Outcome = Result<std::optional<ElevatedHelperResult>>;

bool is_plain_file(const fs::Path& path) {
    auto info = fs::status(path);
    return info && info->is_regular();
}

// The result is removed only after it was read, parsed and matched to the request id, so a
// malformed or foreign one stays on disk and fails again on the next call. Failures to remove are
// ignored, since the answer is already in hand.
Outcome accept_result(const fs::Path& app_data, const std::string& session_id, const std::string& request_id) {
    auto bytes = fs::read_to_string(helper_result_path(app_data, session_id, request_id));
    if (!bytes) return fail(io_error_to_text(bytes.error()));
    auto result = parse_elevated_helper_result(*bytes);
    if (!result) return fail("Elevated helper result is malformed: " + json_error_to_text(result.error()));
    if (result->schemaVersion != 1 || result->requestId != request_id)
        return fail("Elevated helper result does not match the request.");
    (void)fs::remove_file(helper_result_path(app_data, session_id, request_id));
    (void)fs::remove_file(helper_request_path(app_data, session_id, request_id));
    (void)fs::remove_file(helper_running_path(app_data, session_id, request_id));
    return std::optional<ElevatedHelperResult>(std::move(*result));
}

}  // namespace

Outcome read_elevated_helper_result(const Result<fs::Path>& app_data, const std::string& session_id,
                                    const std::string& request_id) {
    // The ids become parts of file names, so they are checked before a path is built from them.
    if (!is_helper_id(session_id) || !is_helper_id(request_id)) return fail("Elevated helper request ID is invalid.");
    if (!app_data) return fail(app_data.error());
    const fs::Path result = helper_result_path(*app_data, session_id, request_id);
    if (fs::exists_nofollow(result)) return accept_result(*app_data, session_id, request_id);

    // Taken once and used for both pending answers below, so they rest on the same view of the
    // helper.
    const bool alive = helper_heartbeat_is_fresh(*app_data, session_id);
    const fs::Path request = helper_request_path(*app_data, session_id, request_id);
    if (is_plain_file(request)) {
        if (alive) return std::optional<ElevatedHelperResult>();
        // Nobody is left to claim it. Taking the file away makes sure no helper runs it after
        // the page was told it was interrupted; if a helper claimed it just now, the claim won
        // and the running file answers below.
        auto removed = fs::remove_file(request);
        if (removed || removed.error().kind != IoErrorKind::NotFound) return fail(std::string(kInterruptedRequestSentence));
    }
    if (is_plain_file(helper_running_path(*app_data, session_id, request_id)) && alive)
        return std::optional<ElevatedHelperResult>();
    if (is_plain_file(fs::entry_path(request.parent_path(), helper_rejected_name(fs::entry_name(request))))) return fail("The administrator helper rejected the request.");
    // The helper writes its result before it removes the running file. It may have done both since
    // the first look, so a missing running file calls for one more look before the request is
    // reported as interrupted.
    if (fs::exists_nofollow(result)) return accept_result(*app_data, session_id, request_id);
    return fail(std::string(kInterruptedRequestSentence));
}

}  // namespace kb
