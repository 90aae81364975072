#pragma once
// The catalog's description of a package served through the Plugins4Free download site.
#include <string>

namespace kb {

struct Plugins4FreeDownloadSource {
    std::string type;  // only "plugins4free" is downloadable
    std::string pageUrl;
    std::string pluginId;  // decimal digits as text
    std::string fileName;

    bool operator==(const Plugins4FreeDownloadSource&) const = default;
};

}  // namespace kb
