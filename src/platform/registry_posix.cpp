/*
 * Keeps registry keys in one JSON document: an object of keys, each holding an object of value
 * names, each of those an object with a type and data. Both get_value and set_value load the file
 * anew, so nothing is cached between calls, and set_value writes the whole document back.
 */
#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace kb::registry {

namespace {

using Json = nlohmann::ordered_json;

// Key names compare without letter case, as in the Windows registry.
std::string fold_key(std::string_view key) {
    std::string out(key);
    // Only A to Z are folded, so the bytes of other UTF-8 letters stay as they are and still count
    // as different.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whoever wrote the file, and in whatever letter case, a name matches its first entry that
// equals it without letter case.
Json::iterator find_folded(Json& object, std::string_view name) {
    // ordered_json keeps the order of the file, so the first match is the first in the file.
    const std::string wanted = fold_key(name);
    for (auto it = object.begin(); it != object.end(); ++it)
        if (fold_key(it.key()) == wanted) return it;
    return object.end();
}

IoResult<Json> load(const std::filesystem::path& file) {
    auto text = fs::read_to_string(file);
    if (!text) {
        // No file yet means an empty registry: reads find nothing and the first set_value creates
        // it. Other failures are passed on, so set_value stops before it replaces a file it could
        // not read.
        if (text.error().kind == IoErrorKind::NotFound) return Json::object();
        return io_fail(text.error());
    }
    // With false, bad JSON gives a discarded value instead of an exception.
    Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return io_fail(make_io_error(IoErrorKind::InvalidData, "the registry file is damaged"));
    return doc;
}

}  // namespace

IoResult<std::filesystem::path> store_path() {
    auto config = known_folders::user_config();
    if (!config) return io_fail(make_io_error(IoErrorKind::NotFound, config.error()));
    return *config / "kestrelbloom" / "registry.json";
}

IoResult<std::optional<Value>> get_value(std::string_view key, std::string_view name) {
    auto file = store_path();
    if (!file) return io_fail(file.error());
    auto doc = load(*file);
    if (!doc) return io_fail(doc.error());
    auto k = find_folded(*doc, key);
    if (k == doc->end() || !k->is_object()) return std::optional<Value>{};
    auto v = find_folded(*k, name);
    if (v == k->end() || !v->is_object()) return std::optional<Value>{};
    const Json& type = (*v)["type"];
    const Json& data = (*v)["data"];
    if (type == "string" && data.is_string()) return std::optional<Value>{Value{ValueType::String, data.get<std::string>(), 0}};
    // 4294967295 is the largest number accepted; 4294967296, -1 and 1.5 all count as damaged.
    if (type == "dword" && data.is_number_unsigned() && data.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return std::optional<Value>{Value{ValueType::Dword, {}, data.get<std::uint32_t>()}};
    return io_fail(make_io_error(IoErrorKind::InvalidData, "the registry value is damaged"));
}

IoResult<void> set_value(std::string_view key, std::string_view name, const Value& value) {
    auto file = store_path();
    if (!file) return io_fail(file.error());
    // The folder has to exist before the file can be written into it.
    if (auto made = fs::create_dirs(file->parent_path()); !made) return made;
    auto doc = load(*file);
    if (!doc) return io_fail(doc.error());
    Json entry = Json::object();
    if (value.type == ValueType::String) {
        entry["type"] = "string";
        entry["data"] = value.string;
    } else {
        entry["type"] = "dword";
        entry["data"] = value.dword;
    }
    // An existing key or value keeps the spelling it has; a new one is stored folded.
    auto k = find_folded(*doc, key);
    // A key whose entry is not an object cannot hold values, so it is replaced by an empty one.
    if (k == doc->end() || !k->is_object()) {
        if (k != doc->end()) doc->erase(k);
        (*doc)[fold_key(key)] = Json::object();
        // Adding an entry can move the others in an ordered_json, so the old iterator is not used
        // again.
        k = find_folded(*doc, key);
    }
    auto v = find_folded(*k, name);
    if (v != k->end()) *v = entry;
    else (*k)[fold_key(name)] = entry;
    // Bytes that are not UTF-8 are written as the replacement character, where the default handler
    // would throw; such text does not read back as it was given.
    std::string text = doc->dump(2, ' ', false, Json::error_handler_t::replace);
    return fs::replace_file_atomically(*file, text);
}

}  // namespace kb::registry
