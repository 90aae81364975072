#pragma once
// The two closed enumerations that several records share. JSON carries the variant names
// exactly as written here; the order of the variants is the order messages list them in.

namespace kb {

enum class PluginFormat { Vst2, Vst3, Clap, Unknown };

enum class Architecture { X86, X64, Arm64, Unknown };

}  // namespace kb
