#pragma once
// Variant names of the shared enumerations, in their fixed order.
#include <array>
#include <string_view>

#include "model/json_codec.hpp"
#include "model/plugin_format.hpp"

namespace kb::codec {

template <>
struct JsonEnum<PluginFormat> {
    static constexpr std::array<std::string_view, 4> names{"Vst2", "Vst3", "Clap", "Unknown"};
};

template <>
struct JsonEnum<Architecture> {
    static constexpr std::array<std::string_view, 4> names{"X86", "X64", "Arm64", "Unknown"};
};

}  // namespace kb::codec
