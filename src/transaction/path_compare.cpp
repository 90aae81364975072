#include "transaction/path_compare.hpp"

#include <optional>
#include <vector>

#include "platform/windows_path.hpp"

namespace kb {

namespace {

bool same_prefix(std::string_view a, std::string_view b) {
    auto pa = windows_path::parse_prefix(a);
    auto pb = windows_path::parse_prefix(b);
    if (!pa || !pb) return !pa && !pb;
    // The separators inside a UNC prefix may be written either way; the parts must match.
    return pa->kind == pb->kind && pa->first == pb->first && pa->share == pb->share;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (!same_prefix(a, b)) return false;
    auto ca = windows_path::components(a);
    auto cb = windows_path::components(b);
    if (ca.size() != cb.size()) return false;
    for (std::size_t i = 0; i < ca.size(); ++i) {
        if (ca[i].kind != cb[i].kind) return false;
        // A root is a root however its separator is written; the prefix was compared above.
        if (ca[i].kind == windows_path::ComponentKind::RootDir || ca[i].kind == windows_path::ComponentKind::Prefix)
            continue;
        if (ca[i].text != cb[i].text) return false;
    }
    return true;
}

}  // namespace kb
