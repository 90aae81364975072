/*
 * Reads and writes the elevated helper's documents. The functions at the end hand their type to
 * the generic codec, but the removal has its own code, because its "kind" may come after the
 * members whose meaning it decides. Reading therefore takes two steps, from text and from parsed
 * values alike: the kind and the raw members are collected in RemovalMembers, then
 * read_kind_members converts them for that kind. The kind travels as an index into
 * HelperRemovalCodec::kinds, whose order must match the alternatives of HelperRemoval.
 */
#include "model/helper_documents_json.hpp"

#include <optional>
#include <utility>

namespace kb {

namespace codec {

namespace {

// The members of a removal other than its kind, as read before the kind decides their meaning:
// named members in their order (a name may repeat in JSON text) or, from the array form, values
// in position order.
struct RemovalMembers {
    // Tells which of the two lists below is in use; the other stays empty.
    bool by_position = false;
    // A list of pairs rather than a map, so that a repeated name survives until the second step
    // can report it.
    std::vector<std::pair<std::string, nlohmann::json>> named;
    std::vector<nlohmann::json> positional;
};

// The match is exact, and the index is also the case number in read_kind_members: "folderChange"
// gives 2, while "Undo" is an unknown variant.
bool read_helper_removal_kind(std::string_view text, std::size_t& kind, std::string& error) {
    for (std::size_t i = 0; i < HelperRemovalCodec::kinds.size(); ++i) {
        if (HelperRemovalCodec::kinds[i] == text) {
            kind = i;
            return true;
        }
    }
    error = unknown_variant(text, HelperRemovalCodec::kinds);
    return false;
}

bool read_kind_text(TextReader& r, std::size_t& kind) {
    const auto b = r.peek_ws();
    if (!b) return r.fail_peek("EOF while parsing a value");
    if (*b != '"') return r.peek_invalid_type("variant identifier");
    // Takes the opening quote, since parse_string is called with the reader already inside the
    // string.
    r.eat();
    std::string text;
    if (!r.parse_string(text)) return false;
    std::string error;
    if (!read_helper_removal_kind(text, kind, error)) {
        r.fail_data(std::move(error));
        r.fix_position();
        return false;
    }
    return true;
}

bool read_kind_value(const nlohmann::json& v, std::size_t& kind, std::string& error) {
    if (!v.is_string()) {
        error = invalid_type(describe_value(v), "variant identifier");
        return false;
    }
    return read_helper_removal_kind(v.get_ref<const std::string&>(), kind, error);
}

// Object form from text: "kind" is read as soon as it comes; every other member is kept.
bool collect_tagged_removal_fields(TextReader& r, std::optional<std::size_t>& kind, RemovalMembers& members) {
    bool first = true;
    for (;;) {
        const auto next = r.next_key(first);
        if (next == TextReader::Next::End) return true;
        if (next == TextReader::Next::Error) return false;
        r.eat();
        std::string key;
        if (!r.parse_string(key)) return false;
        if (key == "kind") {
            // A set kind doubles as the mark that the member was seen, so a second "kind" fails
            // before its value is read.
            if (kind) return r.fail_data(duplicate_field("kind"));
            std::size_t found = 0;
            if (!r.parse_colon() || !read_kind_text(r, found)) return false;
            kind = found;
            continue;
        }
        // The kind may still be unknown, so the value is parsed without a target type. Bad JSON
        // fails here even in a member that would later be ignored. For example
        // {"paths":["a"],"kind":"uninstall"} leaves one named member, "paths", and kind 1.
        nlohmann::json value;
        if (!r.parse_colon() || !r.parse_any(value)) return false;
        members.named.emplace_back(std::move(key), std::move(value));
    }
}

// Array form from text: the kind, then the kind's members by position.
bool read_tagged_removal_sequence(TextReader& r, std::optional<std::size_t>& kind, RemovalMembers& members) {
    // For example ["undo","t1","ab"] gives kind 0 and the positional values "t1" and "ab"; the
    // kind itself is not kept among them.
    members.by_position = true;
    bool first = true;
    auto next = r.next_element(first);
    if (next == TextReader::Next::Error) return false;
    // An empty array is reported as a missing kind, just like an object without one.
    if (next == TextReader::Next::End) return r.fail_data(missing_field("kind"));
    std::size_t found = 0;
    if (!read_kind_text(r, found)) return false;
    kind = found;
    for (;;) {
        next = r.next_element(first);
        if (next == TextReader::Next::End) return true;
        if (next == TextReader::Next::Error) return false;
        nlohmann::json value;
        if (!r.parse_any(value)) return false;
        members.positional.push_back(std::move(value));
    }
}

using MemberReader = bool (*)(const nlohmann::json&, void*, std::string&);

// Describes one required member without its type. The target must point to exactly the type that
// the read function casts to, std::string for read_text_member and a vector of strings for
// read_texts_member; the compiler cannot check this. Slots point into a local record and must not
// outlive it.
struct MemberSlot {
    std::string_view name;
    MemberReader read;
    void* target;
};

bool read_text_member(const nlohmann::json& v, void* target, std::string& error) {
    return StringCodec::read_value(v, *static_cast<std::string*>(target), error);
}

bool read_texts_member(const nlohmann::json& v, void* target, std::string& error) {
    return SeqCodec<StringCodec>::read_value(v, *static_cast<std::vector<std::string>*>(target), error);
}

// Fills the kind's members from what was kept, by name or by position.
template <std::size_t N>
bool fill_members(const RemovalMembers& members, const std::array<MemberSlot, N>& slots,
                  std::string_view length_text, std::string& error) {
    if (members.by_position) {
        // With too few values the error gives the number present: ["undo","t1"] fills slot 0 and
        // then fails at i = 1 with length 1.
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= members.positional.size()) {
                error = invalid_length(i, length_text);
                return false;
            }
            if (!slots[i].read(members.positional[i], slots[i].target, error)) return false;
        }
        // Surplus values are tested after the slots are filled, so a value of the wrong type is
        // reported first. The kind is not counted: ["uninstall",["a"],"x"] has length 2 where 1 is
        // expected.
        if (members.positional.size() > N) {
            error = invalid_length(members.positional.size(),
                                   N == 1 ? std::string("1 element in sequence")
                                          : std::to_string(N) + " elements in sequence");
            return false;
        }
        return true;
    }
    // Presence is tracked apart from the targets, because an empty target does not show whether
    // its member was given.
    std::array<bool, N> seen{};
    for (const auto& [name, value] : members.named) {
        for (std::size_t i = 0; i < N; ++i) {
            // A name that matches no slot falls through the loop, so unknown members are ignored.
            if (slots[i].name != name) continue;
            if (seen[i]) {
                error = duplicate_field(name);
                return false;
            }
            seen[i] = true;
            if (!slots[i].read(value, slots[i].target, error)) return false;
        }
    }
    // Missing members are looked for in slot order, so an undo without both of its members names
    // transactionId.
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) {
            error = missing_field(slots[i].name);
            return false;
        }
    }
    return true;
}

// The slot order is also the position order of the array form, so it cannot be changed freely. The
// record is built locally and moved to out at the end, which leaves out untouched on failure.
bool deserialize_undo_removal(const RemovalMembers& members, HelperRemoval& out, std::string& error) {
    UndoRemoval undo;
    const std::array<MemberSlot, 2> slots{{
        {"transactionId", read_text_member, &undo.transactionId},
        {"restoreSha256", read_text_member, &undo.restoreSha256},
    }};
    if (!fill_members(members, slots, "struct variant HelperRemoval::Undo with 2 elements", error)) return false;
    out = std::move(undo);
    return true;
}

bool deserialize_uninstall_removal(const RemovalMembers& members, HelperRemoval& out, std::string& error) {
    UninstallRemoval uninstall;
    // The whole list is one member, so the array form is ["uninstall",["a","b"]] and not
    // ["uninstall","a","b"].
    const std::array<MemberSlot, 1> slots{{{"paths", read_texts_member, &uninstall.paths}}};
    if (!fill_members(members, slots, "struct variant HelperRemoval::Uninstall with 1 element", error)) return false;
    out = std::move(uninstall);
    return true;
}

// "planId" is required; "planSha256" may be absent (a page that names an interrupted move only).
bool deserialize_folder_change_removal(const RemovalMembers& members, HelperRemoval& out, std::string& error) {
    // Does its own reading because fill_members treats each slot as required.
    FolderChangeRemoval folder_change;
    constexpr std::string_view length_text = "struct variant HelperRemoval::FolderChange with 1 element";
    if (members.by_position) {
        if (members.positional.empty()) {
            error = invalid_length(0, length_text);
            return false;
        }
        // One or two values are accepted; unlike in fill_members, the surplus is refused before a
        // value is read.
        if (members.positional.size() > 2) {
            error = invalid_length(members.positional.size(), "2 elements in sequence");
            return false;
        }
        if (!StringCodec::read_value(members.positional[0], folder_change.planId, error)) return false;
        if (members.positional.size() == 2) {
            std::string digest;
            if (!StringCodec::read_value(members.positional[1], digest, error)) return false;
            folder_change.planSha256 = std::move(digest);
        }
        out = std::move(folder_change);
        return true;
    }
    bool seen_plan = false;
    for (const auto& [name, value] : members.named) {
        if (name == "planId") {
            if (seen_plan) {
                error = duplicate_field(name);
                return false;
            }
            seen_plan = true;
            if (!StringCodec::read_value(value, folder_change.planId, error)) return false;
        } else if (name == "planSha256") {
            if (folder_change.planSha256) {
                error = duplicate_field(name);
                return false;
            }
            // A null counts as absent: planSha256 stays empty, and write then leaves the member
            // out.
            if (value.is_null()) continue;
            std::string digest;
            if (!StringCodec::read_value(value, digest, error)) return false;
            folder_change.planSha256 = std::move(digest);
        }
    }
    if (!seen_plan) {
        error = missing_field("planId");
        return false;
    }
    out = std::move(folder_change);
    return true;
}

// The default case stands for index 2, as read_helper_removal_kind yields only positions in kinds.
// A new kind needs its own case, or it would be read as a folder change.
bool read_kind_members(std::size_t kind, const RemovalMembers& members, HelperRemoval& out, std::string& error) {
    switch (kind) {
        case 0: return deserialize_undo_removal(members, out, error);
        case 1: return deserialize_uninstall_removal(members, out, error);
        default: return deserialize_folder_change_removal(members, out, error);
    }
}

}  // namespace

bool HelperRemovalCodec::read_text(TextReader& r, HelperRemoval& out) {
    const auto b = r.peek_ws();
    if (!b) return r.fail_peek("EOF while parsing a value");
    if (*b != '{' && *b != '[') return r.peek_invalid_type(expecting);
    if (!r.enter()) return false;
    r.eat();
    const bool as_array = *b == '[';
    std::optional<std::size_t> kind;
    RemovalMembers members;
    bool ok = as_array ? read_tagged_removal_sequence(r, kind, members) : collect_tagged_removal_fields(r, kind, members);
    // Runs whether or not the members could be read, so that each successful enter is paired with
    // a leave.
    r.leave();
    if (ok) {
        ok = as_array ? r.end_seq() : r.end_map();
    } else {
        r.end_after_failure(as_array ? ']' : '}');
    }
    // Only the object form can arrive here without a kind; the array reader has already failed in
    // that case.
    if (ok && !kind) ok = r.fail_data(missing_field("kind"));
    if (ok) {
        std::string error;
        // Member errors come up only now, after the closing bracket has been handled, since the
        // members could not be interpreted earlier.
        if (!read_kind_members(*kind, members, out, error)) ok = r.fail_data(std::move(error));
    }
    r.fix_position();
    return ok;
}

bool HelperRemovalCodec::read_value(const nlohmann::json& v, HelperRemoval& out, std::string& error) {
    RemovalMembers members;
    std::size_t kind = 0;
    if (v.is_object()) {
        bool has_kind = false;
        // A parsed object holds each key once, so no test for a repeated kind is needed here,
        // unlike in the text reader.
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "kind") {
                if (!read_kind_value(it.value(), kind, error)) return false;
                has_kind = true;
            } else {
                members.named.emplace_back(it.key(), it.value());
            }
        }
        if (!has_kind) {
            error = missing_field("kind");
            return false;
        }
    } else if (v.is_array()) {
        if (v.empty()) {
            error = missing_field("kind");
            return false;
        }
        if (!read_kind_value(v.front(), kind, error)) return false;
        members.by_position = true;
        // Drops the kind, so that position 0 is the kind's first member, as in the text reader.
        members.positional.assign(v.begin() + 1, v.end());
    } else {
        error = invalid_type(describe_value(v), expecting);
        return false;
    }
    return read_kind_members(kind, members, out, error);
}

bool HelperRemovalCodec::write(JsonWriter& w, const HelperRemoval& value) {
    w.begin_object();
    w.key("kind");
    // Works only while kinds lists its names in the order of the variant's alternatives.
    w.string(kinds[value.index()]);
    if (const auto* undo = std::get_if<UndoRemoval>(&value)) {
        w.key("transactionId");
        w.string(undo->transactionId);
        w.key("restoreSha256");
        w.string(undo->restoreSha256);
    } else if (const auto* uninstall = std::get_if<UninstallRemoval>(&value)) {
        w.key("paths");
        SeqCodec<StringCodec>::write(w, uninstall->paths);
    } else if (const auto* folder_change = std::get_if<FolderChangeRemoval>(&value)) {
        w.key("planId");
        w.string(folder_change->planId);
        // An absent digest is left out rather than written as null.
        if (folder_change->planSha256) {
            w.key("planSha256");
            w.string(*folder_change->planSha256);
        }
    }
    w.end_object();
    return true;
}

}  // namespace codec

// Takes a value that is already parsed and reports failure through Result; the deserialize
// functions below start from text and report a JsonError.
Result<std::vector<HelperInstallOperation>> decode_helper_install_operations_argument(const nlohmann::json& value) {
    return codec::decode_value<std::vector<HelperInstallOperation>>(value);
}

std::expected<std::vector<HelperInstallOperation>, JsonError> deserialize_helper_install_operations(std::string_view text) {
    return codec::read_document<std::vector<HelperInstallOperation>>(text);
}

std::expected<std::vector<HelperInstallTarget>, JsonError> deserialize_helper_install_targets(std::string_view text) {
    return codec::read_document<std::vector<HelperInstallTarget>>(text);
}

std::expected<std::vector<HelperInstallResultItem>, JsonError> deserialize_helper_result_items(std::string_view text) {
    return codec::read_document<std::vector<HelperInstallResultItem>>(text);
}

Result<HelperRemoval> decode_helper_removal_argument(const nlohmann::json& value) {
    return codec::decode_value<HelperRemoval>(value);
}

std::expected<HelperRemoval, JsonError> deserialize_helper_removal(std::string_view text) {
    return codec::read_document<HelperRemoval>(text);
}

std::string serialize_helper_removal(const HelperRemoval& removal) {
    return codec::write_infallible(removal, codec::Style::Compact);
}

// Writes authTag as it stands in the request; nothing is signed here, so the caller has to set it
// first.
Result<std::string> serialize_elevated_helper_request(const ElevatedHelperRequest& request) {
    return codec::write_compact(request);
}

Result<std::string> serialize_elevated_helper_result(const ElevatedHelperResult& result) {
    return codec::write_compact(result);
}

std::string serialize_elevated_request_ticket(const ElevatedRequestTicket& ticket) {
    return codec::write_infallible(ticket, codec::Style::Compact);
}

// Only the JSON form is tested. schemaVersion and authTag come back as plain values, which the
// caller has to check before acting on the operations or the removal.
std::expected<ElevatedHelperRequest, JsonError> parse_elevated_helper_request(std::string_view bytes) {
    return codec::read_document<ElevatedHelperRequest>(bytes);
}

// The status is likewise plain text, not limited here to the known words.
std::expected<ElevatedHelperResult, JsonError> parse_elevated_helper_result(std::string_view bytes) {
    return codec::read_document<ElevatedHelperResult>(bytes);
}

}  // namespace kb
