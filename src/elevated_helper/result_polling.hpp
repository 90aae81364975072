#pragma once
// One look at how a submitted request stands: pending, its result (accepted, and its files
// cleared away), refused, or interrupted. The files are the state; nothing is kept between calls.
#include <optional>
#include <string>

#include "model/helper_documents.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

inline constexpr std::string_view kInterruptedRequestSentence =
    "The operation was interrupted before the administrator helper confirmed the result. Review My plugins before "
    "retrying.";

// None while pending. `app_data` is the framework's answer, reported only after the ids passed.
Result<std::optional<ElevatedHelperResult>> read_elevated_helper_result(const Result<fs::Path>& app_data,
                                                                        const std::string& session_id,
                                                                        const std::string& request_id);

}  // namespace kb
