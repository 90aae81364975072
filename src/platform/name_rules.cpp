#include "platform/name_rules.hpp"

#include "platform/windows_path.hpp"

namespace kb::fs {

namespace {

bool same_prefix(std::string_view a, std::string_view b) {
    auto pa = windows_path::parse_prefix(a);
    auto pb = windows_path::parse_prefix(b);
    if (!pa || !pb) return !pa && !pb;
    // The separators inside a UNC prefix may be written either way; the parts must match.
    return pa->kind == pb->kind && same_name(pa->first, pb->first) && same_name(pa->share, pb->share);
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) { return a == b || name_key(a) == name_key(b); }

bool same_path_text(std::string_view a, std::string_view b) {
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
        if (!same_name(ca[i].text, cb[i].text)) return false;
    }
    return true;
}

}  // namespace kb::fs
