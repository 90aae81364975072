#pragma once
// The two modes of the elevated helper process, started from the process entry.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace kb {

// The one-shot helper: carries out one request file. Returns when its work is over.
Status run_elevated_helper_once(const std::filesystem::path& request_path, const std::string& secret);

// The helper session: serves request files until the application process ends or the
// session times out.
Status run_elevated_helper_session(const std::string& session_id, const std::string& secret,
                                   std::uint32_t application_process_id);

}  // namespace kb
