#pragma once
// What the application hands its elevated helper through the elevated start's input (standard
// input here, a pipe only the helper may open on Windows) rather than on the command line, where
// other processes could read it: the session's secret, and the app-data folder's parent, which
// the elevated start resets. The helper reads it once at start; it is never stored. The
// protected plug-in roots never travel here: the helper takes them from its own ground.
#include <map>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kb {

// The environment variables a hand-over may set; anything else in it is ignored.
inline constexpr const char* kHandedOverVariables[] = {"APPDATA"};
// A hand-over is small; more than this is not one.
inline constexpr std::size_t kHandoverLimit = 65536;

struct HelperHandover {
    std::string secret;
    std::map<std::string, std::string> environment;
};

// Compact JSON {"secret":...,"environment":{...}}.
std::string encode_helper_handover(const HelperHandover& handover);
Result<HelperHandover> decode_helper_handover(std::string_view bytes);

// The application's side: its secret, and APPDATA set to the parent of its app-data folder.
HelperHandover make_helper_handover(std::string secret, const std::string& roaming_app_data);

// The helper's side: the elevated start's input to its end (at most the limit), decoded.
Result<HelperHandover> read_helper_handover();

// Sets exactly the handed-over variables in this process: a value given is set, one missing is
// unset. Runs before any thread of the helper starts.
void apply_helper_environment(const HelperHandover& handover);

}  // namespace kb
