#pragma once
// One request file as the helper finds it: proved to lie in the requests folder, to belong to
// the session and to carry the secret's tag, claimed by rename so that it runs once, carried
// out, and answered with a result file. Before the claim a failure is returned; after it, every
// failure of the work becomes a "failed" result.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "model/helper_documents.hpp"
#include "platform/file_owner.hpp"
#include "platform/helper_ground.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

// What a helper carries from one request to the next: the ids of the requests it claimed, each
// kept while that request could still run (the Unix second after which it would be expired
// anyway), so that a copy written back after its answer is refused rather than run again; and
// the user whose app data it serves, who owns every file the helper makes there; and where the
// protected roots come from, asked afresh for each request (the helper's own setting).
struct HelperServing {
    std::map<std::string, std::uint64_t> served_until;
    std::optional<fs::FileOwner> app_data_owner;
    std::function<std::vector<fs::Path>()> protected_roots = helper_ground::helper_protected_roots;
};

// `requests` is the requests folder of `app_data`, opened by the mode when it started; the
// claim, the result and the clean-up happen inside it, never through a link.
Status process_elevated_request(const fs::Path& request_path, const fs::Path& app_data, const fs::Dir& requests,
                                const std::string& session_id, const std::string& secret, HelperServing& serving);
Status process_elevated_request(const fs::Path& request_path, const fs::Path& app_data, const fs::Dir& requests,
                                const std::string& session_id, const std::string& secret);

// The result of a finished execution: "failed" with its sentence, else "needs-attention" when
// an item did not verify, else "completed".
ElevatedHelperResult make_elevated_helper_result(const std::string& request_id, std::vector<HelperInstallResultItem> items,
                                                 const std::optional<std::string>& error);

}  // namespace kb
