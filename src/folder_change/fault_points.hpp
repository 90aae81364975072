#pragma once
// Named points of a folder change where test builds can stop the process or fail the step,
// to prove that a crash or a failure at any of them leaves the old state or the new one.
// Release builds compile every point to nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kb::folder_change {

#ifdef KB_FAULT_POINTS
// Nothing, or the text of an injected failure that the step then reports as its own.
std::optional<std::string> reach_fault_point(std::string_view name);

// The hook every point calls; an empty one removes it. For tests only.
using FaultPointHook = std::function<std::optional<std::string>(std::string_view name)>;
void set_fault_point_hook(FaultPointHook hook);
#else
inline std::optional<std::string> reach_fault_point(std::string_view) { return std::nullopt; }
#endif

}  // namespace kb::folder_change
