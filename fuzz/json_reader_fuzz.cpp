// Feeds arbitrary bytes to the record readers. Whatever they accept must write back and read
// again to the same value, and a parsed value of the same text must decode to it too.
//
// Build and run with scripts/fuzz.sh SECONDS json_reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/folder_change_json.hpp"
#include "model/helper_documents_json.hpp"
#include "model/package_records_json.hpp"
#include "model/plugin_entry_json.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <class T>
void exercise(std::string_view text, const nlohmann::json& parsed, bool parsed_ok) {
    auto read = kb::codec::read_document<T>(text);
    if (!read) {
        check(read.error().has_position);
        return;
    }
    for (auto style : {kb::codec::Style::Compact, kb::codec::Style::Pretty}) {
        auto written = kb::codec::write_json(*read, style);
        if (!written) continue;  // a path that is not valid Unicode cannot come from text
        auto again = kb::codec::read_document<T>(*written);
        check(again.has_value() && *again == *read);
    }
    if (parsed_ok) {
        auto decoded = kb::codec::decode_value<T>(parsed);
        check(decoded.has_value() && *decoded == *read);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    const bool parsed_ok = !parsed.is_discarded();
    exercise<std::vector<kb::PluginEntry>>(text, parsed, parsed_ok);
    exercise<std::vector<kb::Entry>>(text, parsed, parsed_ok);
    exercise<std::vector<kb::InstallationRecord>>(text, parsed, parsed_ok);
    exercise<std::vector<kb::SourceReceipt>>(text, parsed, parsed_ok);
    exercise<kb::SavedPlan>(text, parsed, parsed_ok);
    exercise<kb::Journal>(text, parsed, parsed_ok);
    exercise<kb::HelperRemoval>(text, parsed, parsed_ok);
    exercise<std::vector<kb::HelperInstallResultItem>>(text, parsed, parsed_ok);
    exercise<std::vector<kb::HelperInstallOperation>>(text, parsed, parsed_ok);
    return 0;
}
