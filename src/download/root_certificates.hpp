#pragma once
// The publicly trusted root certificates that package downloads accept, embedded at build time.
#include <string_view>

namespace kb::download {

// Every root certificate as one PEM text.
std::string_view builtin_root_certificates();

}  // namespace kb::download
