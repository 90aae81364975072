#include "elevated_helper/helper_modes.hpp"

namespace kb {

// The elevated helper is not part of this build yet: both modes end as a failed helper ends.

Status run_elevated_helper_once(const std::filesystem::path&, const std::string&) {
    return fail("The elevated helper is not available in this build yet.");
}

Status run_elevated_helper_session(const std::string&, const std::string&, std::uint32_t) {
    return fail("The elevated helper is not available in this build yet.");
}

}  // namespace kb
