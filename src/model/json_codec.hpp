/*
 * Converts C++ values to and from JSON through static codec structs that are picked at compile
 * time from the type of the value. Each codec offers up to three paths: read_text pulls bytes from
 * a TextReader that holds the error, read_value takes a parsed nlohmann value and fills an error
 * string, and write appends to a JsonWriter. Composite codecs call the codecs of their parts, and
 * a false result travels up through them until an entry point turns it into an error. A failed
 * read can leave its target half filled, so the entry points hand out the value only after
 * success.
 */
#pragma once
// Record declarations and the codecs they drive.
//
// A record is declared once, by specialising JsonRecord with its name and its fields in
// declaration order; that one declaration drives the reader of JSON text, the decoder of a parsed
// argument value, and the compact and pretty writers:
//
//   template <> struct codec::JsonRecord<BackupOwner> {
//       static constexpr std::string_view name = "BackupOwner";
//       static constexpr auto fields = std::make_tuple(
//           codec::field("plugin_id", &BackupOwner::plugin_id),
//           codec::field("name", &BackupOwner::name));
//   };
//
// A field's JSON type follows its member type (std::string, std::uint64_t, bool, std::vector,
// std::optional, std::map<std::string, std::string>, a declared enumeration or record); a codec
// named in the template argument overrides it (PathCodec, UsizeCodec). Presence:
//   - a plain member is required: an absent key fails with "missing field";
//   - a std::optional member may be absent or null (no value), but must stand in the array form;
//   - `left_off` keeps the member's default when the key is absent, and lets the array form end
//     before the field;
//   - `omit_null` leaves the key out when writing an optional member without a value.
//
// Entry points: read_document<T>(bytes), decode_value<T>(json), write_compact / write_pretty.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "platform/result.hpp"

namespace kb::codec {

// ---- Declarations -------------------------------------------------------------------------

inline constexpr unsigned left_off = 1;
// The rules are separate bits tested with `&`, so a field can carry both as `left_off |
// omit_null`.
inline constexpr unsigned omit_null = 2;

// A tag with no operations of its own; ResolveCodec replaces it with the codec that belongs to the
// member type.
struct AutoCodec {};

// Record, Member and Codec stay part of the type, so a generic lambda that receives a field can
// recover its codec from decltype alone.
template <class Record, class Member, class Codec>
struct Field {
    using record_type = Record;
    using member_type = Member;
    using codec = Codec;
    // Only a view is kept, so the key must outlive the declaration; a string literal does.
    std::string_view key;
    Member Record::*member;
    unsigned rules = 0;
};

// Codec comes first so that it can be named while the other two are deduced, as in
// `field<PathCodec>("root", &R::root)`.
template <class Codec = AutoCodec, class Record, class Member>
constexpr Field<Record, Member, Codec> field(std::string_view key, Member Record::*member, unsigned rules = 0) {
    return {key, member, rules};
}

// Specialised per record: `name` and `fields`.
template <class T>
struct JsonRecord;

// Specialised per enumeration: `names`, the variant names in the order of the enumerators.
template <class E>
struct JsonEnum;

// The primary JsonRecord is declared but not defined, so for a type without a specialisation this
// is false instead of a compile error. The specialisation has to be visible before the type's
// codec is first asked for.
template <class T>
concept DeclaredRecord = requires {
    JsonRecord<T>::name;
    JsonRecord<T>::fields;
};

// The enum test comes first and short-circuits, so JsonEnum is not looked into for other types.
template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires { JsonEnum<T>::names; };

template <class T>
struct CodecFor;  // the codec of a member type; specialised below and by custom codecs

// A type without a CodecFor specialisation stops the build here, so an unsupported member type
// cannot slip through to run time.
template <class T>
using codec_for = typename CodecFor<T>::type;

// Matches the bare type only; callers strip const and references first, or a `const
// std::optional<T>&` would count as not optional.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// ---- Scalar codecs ------------------------------------------------------------------------

// Reads a JSON string into `out` after checking the type; shared by text and path.
inline bool read_string_text(TextReader& r, std::string& out, std::string_view expected) {
    // The byte is only peeked at until its type is known, so a wrong type is reported before
    // anything of the value has been consumed. The opening quote is then eaten, because
    // parse_string starts behind it.
    const auto b = r.peek_ws();
    if (!b) return r.fail_peek("EOF while parsing a value");
    if (*b != '"') return r.peek_invalid_type(expected);
    r.eat();
    // Callers may pass a string that was used before, as StringMapCodec does for each value, so
    // old text has to go first.
    out.clear();
    if (!r.parse_string(out)) return false;
    return true;
}

// The counterpart of read_string_text for parsed values; on a wrong type `out` keeps its former
// content.
inline bool read_string_value(const nlohmann::json& v, std::string& out, std::string& error, std::string_view expected) {
    if (!v.is_string()) {
        error = invalid_type(describe_value(v), expected);
        return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
}

struct StringCodec {
    using value_type = std::string;
    // Goes into the error message when the JSON value has another type.
    static constexpr std::string_view expecting = "a string";
    static bool read_text(TextReader& r, std::string& out) { return read_string_text(r, out, expecting); }
    static bool read_value(const nlohmann::json& v, std::string& out, std::string& error) {
        return read_string_value(v, out, error, expecting);
    }
    static bool write(JsonWriter& w, const std::string& value) {
        w.string(value);
        return true;
    }
};

// A file-system path held as UTF-8 text; one that is not valid UTF-8 cannot be written.
struct PathCodec {
    using value_type = std::string;
    static constexpr std::string_view expecting = "path string";
    static bool read_text(TextReader& r, std::string& out) { return read_string_text(r, out, expecting); }
    static bool read_value(const nlohmann::json& v, std::string& out, std::string& error) {
        return read_string_value(v, out, error, expecting);
    }
    // Passes on the writer's verdict, while the other scalar codecs here always return true. This
    // is how a failure starts that the composite codecs and write_json hand upwards.
    static bool write(JsonWriter& w, const std::string& value) { return w.path(value); }
};

struct BoolCodec {
    using value_type = bool;
    static constexpr std::string_view expecting = "a boolean";
    // The first letter decides which literal is meant, and parse_ident checks the rest: for
    // `true`, the `t` is eaten and `rue` must follow.
    static bool read_text(TextReader& r, bool& out) {
        const auto b = r.peek_ws();
        if (!b) return r.fail_peek("EOF while parsing a value");
        if (*b == 't') {
            r.eat();
            // Set before the rest of the word is checked, so `out` means something only when the
            // call returns true.
            out = true;
            return r.parse_ident("rue");
        }
        if (*b == 'f') {
            r.eat();
            out = false;
            return r.parse_ident("alse");
        }
        return r.peek_invalid_type(expecting);
    }
    static bool read_value(const nlohmann::json& v, bool& out, std::string& error) {
        if (!v.is_boolean()) {
            error = invalid_type(describe_value(v), expecting);
            return false;
        }
        out = v.get<bool>();
        return true;
    }
    static bool write(JsonWriter& w, bool value) {
        w.boolean(value);
        return true;
    }
};

// Has no general definition, so UnsignedCodec with its default name compiles only for the four
// widths below.
template <class T>
struct UnsignedName;
template <>
struct UnsignedName<std::uint8_t> {
    static constexpr std::string_view value = "u8";
};
template <>
struct UnsignedName<std::uint16_t> {
    static constexpr std::string_view value = "u16";
};
template <>
struct UnsignedName<std::uint32_t> {
    static constexpr std::string_view value = "u32";
};
template <>
struct UnsignedName<std::uint64_t> {
    static constexpr std::string_view value = "u64";
};
// Lets one C++ type, std::uint64_t, appear under a second name in messages; the accepted range is
// unchanged.
struct UsizeName {
    static constexpr std::string_view value = "usize";
};

// An unsigned integer: a JSON number without sign, fraction or exponent that fits T.
template <class T, class Name = UnsignedName<T>>
struct UnsignedCodec {
    using value_type = T;
    static constexpr std::string_view expecting = Name::value;
    // Held in 64 bits whatever T is, so the range check runs before any narrowing: for u8 the
    // limit is 255, and 256 is refused instead of wrapping to 0.
    static constexpr std::uint64_t max = std::numeric_limits<T>::max();

    // Decides for both read paths, so JSON text and parsed values obey the same limits. A negative
    // or too large integer is an invalid value, while a float is an invalid type even when it is
    // whole, such as 3.0.
    static bool accept(const Number& n, T& out, std::string& error) {
        switch (n.kind) {
            case Number::Kind::Unsigned:
                if (n.u > max) {
                    error = invalid_value(describe_unsigned(n.u), expecting);
                    return false;
                }
                out = static_cast<T>(n.u);
                return true;
            case Number::Kind::Signed: error = invalid_value(describe_signed(n.i), expecting); return false;
            case Number::Kind::Float: break;
        }
        error = invalid_type(describe_float(n.f), expecting);
        return false;
    }
    static bool read_text(TextReader& r, T& out) {
        const auto b = r.peek_ws();
        if (!b) return r.fail_peek("EOF while parsing a value");
        // A minus sign is let through although no negative number is accepted: -1 is then parsed
        // in full and reported as an invalid value with its number, not as a wrong type.
        if (*b != '-' && !(*b >= '0' && *b <= '9')) return r.peek_invalid_type(expecting);
        Number n;
        if (!r.parse_number(n)) return false;
        std::string error;
        if (!accept(n, out, error)) {
            r.fail_data(std::move(error));
            r.fix_position();
            return false;
        }
        return true;
    }
    static bool read_value(const nlohmann::json& v, T& out, std::string& error) {
        Number n;
        // Must be tested before is_number_integer, which is true for unsigned numbers too; in the
        // other order a value above the int64 maximum would be read through std::int64_t and lose
        // its meaning.
        if (v.is_number_unsigned()) {
            n = Number{Number::Kind::Unsigned, v.get<std::uint64_t>(), 0, 0};
        } else if (v.is_number_integer()) {
            // A parsed value built in code can hold a non-negative number as signed. It is turned
            // into the unsigned kind, so a signed 5 is accepted and only a real negative such as
            // -1 reaches the refusal in accept.
            const auto i = v.get<std::int64_t>();
            n = i >= 0 ? Number{Number::Kind::Unsigned, static_cast<std::uint64_t>(i), 0, 0}
                       : Number{Number::Kind::Signed, 0, i, 0};
        } else if (v.is_number_float()) {
            n = Number{Number::Kind::Float, 0, 0, v.get<double>()};
        } else {
            error = invalid_type(describe_value(v), expecting);
            return false;
        }
        return accept(n, out, error);
    }
    static bool write(JsonWriter& w, T value) {
        w.unsigned_integer(value);
        return true;
    }
};

// A count held as a machine-size integer: the full 64-bit range here, named "usize" in messages.
using UsizeCodec = UnsignedCodec<std::uint64_t, UsizeName>;

// ---- Composite codecs ---------------------------------------------------------------------

template <class Inner>
struct OptionalCodec {
    using value_type = std::optional<typename Inner::value_type>;
    static bool read_text(TextReader& r, value_type& out) {
        // At the end of input the peeked byte is empty and compares unequal to 'n', so the inner
        // codec runs and reports the missing value.
        if (r.peek_ws() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        // The inner codec needs an object to fill. If it fails, the optional stays engaged with
        // whatever was read so far.
        out.emplace();
        return Inner::read_text(r, *out);
    }
    static bool read_value(const nlohmann::json& v, value_type& out, std::string& error) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Inner::read_value(v, *out, error);
    }
    static bool write(JsonWriter& w, const value_type& value) {
        if (!value) {
            w.null();
            return true;
        }
        return Inner::write(w, *value);
    }
};

// Element is a codec, not a value type. std::vector<bool> does not fit, because its back() yields
// a proxy that cannot bind to the `bool&` which BoolCodec reads into.
template <class Element>
struct SeqCodec {
    using value_type = std::vector<typename Element::value_type>;
    static constexpr std::string_view expecting = "a sequence";
    static bool read_text(TextReader& r, value_type& out) {
        const auto b = r.peek_ws();
        if (!b) return r.fail_peek("EOF while parsing a value");
        if (*b != '[') return r.peek_invalid_type(expecting);
        // A refused enter returns at once without a leave. After a successful one every path must
        // reach the leave below, which is why the loop breaks on errors instead of returning.
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool ok = true;
        bool first = true;
        for (;;) {
            const auto next = r.next_element(first);
            if (next == TextReader::Next::End) break;
            if (next == TextReader::Next::Error) {
                ok = false;
                break;
            }
            // The element is added first and filled in place, which saves a move; one that fails
            // to read stays as the last entry of a result the entry points discard.
            out.emplace_back();
            if (!Element::read_text(r, out.back())) {
                ok = false;
                break;
            }
        }
        r.leave();
        // The closing bracket is checked only after the elements were read cleanly. After a
        // failure end_after_failure takes the bracket instead, and the result stays false whatever
        // it finds.
        if (ok) {
            ok = r.end_seq();
        } else {
            r.end_after_failure(']');
        }
        r.fix_position();
        return ok;
    }
    static bool read_value(const nlohmann::json& v, value_type& out, std::string& error) {
        if (!v.is_array()) {
            error = invalid_type(describe_value(v), expecting);
            return false;
        }
        out.clear();
        out.reserve(v.size());
        // Stops at the first element that fails and passes its message on unchanged, so the
        // message does not say which index was wrong.
        for (const auto& element : v) {
            out.emplace_back();
            if (!Element::read_value(element, out.back(), error)) return false;
        }
        return true;
    }
    static bool write(JsonWriter& w, const value_type& value) {
        w.begin_array();
        for (const auto& element : value) {
            // Leaves the array unclosed on failure, so the writer's text is unusable from then on;
            // write_json drops it.
            if (!Element::write(w, element)) return false;
        }
        w.end_array();
        return true;
    }
};

// A JSON object of texts, held in byte order of its keys; a repeated key keeps its last value.
struct StringMapCodec {
    using value_type = std::map<std::string, std::string>;
    static constexpr std::string_view expecting = "a map";
    static bool read_text(TextReader& r, value_type& out) {
        const auto b = r.peek_ws();
        if (!b) return r.fail_peek("EOF while parsing a value");
        if (*b != '{') return r.peek_invalid_type(expecting);
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool ok = true;
        bool first = true;
        // Both strings live outside the loop so that their buffers are reused. The key is cleared
        // by hand below, the value by read_string_text.
        std::string key;
        std::string value;
        for (;;) {
            const auto next = r.next_key(first);
            if (next == TextReader::Next::End) break;
            if (next == TextReader::Next::Error) {
                ok = false;
                break;
            }
            r.eat();
            key.clear();
            // The order of the operands is the order in the text: key, colon, value.
            // Short-circuiting stops at the first that fails, so nothing is read past an error.
            if (!r.parse_string(key) || !r.parse_colon() || !StringCodec::read_text(r, value)) {
                ok = false;
                break;
            }
            // Duplicates are legal here, unlike in a record: `{"a":"1","a":"2"}` gives "2" for a,
            // where RecordCodec would refuse the second key.
            out.insert_or_assign(key, value);
        }
        r.leave();
        if (ok) {
            ok = r.end_map();
        } else {
            r.end_after_failure('}');
        }
        r.fix_position();
        return ok;
    }
    static bool read_value(const nlohmann::json& v, value_type& out, std::string& error) {
        if (!v.is_object()) {
            error = invalid_type(describe_value(v), expecting);
            return false;
        }
        out.clear();
        // A parsed object holds each key once, so repeats were already settled before this point.
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string text;
            if (!StringCodec::read_value(it.value(), text, error)) return false;
            out.insert_or_assign(it.key(), std::move(text));
        }
        return true;
    }
    static bool write(JsonWriter& w, const value_type& value) {
        w.begin_object();
        for (const auto& [key, text] : value) {
            w.key(key);
            w.string(text);
        }
        w.end_object();
        return true;
    }
};

// A closed enumeration: a variant name, or (on reading) an object whose single key is the
// variant name with the value null.
template <class E>
struct EnumCodec {
    using value_type = E;
    // The position of a name is the enumerator's numeric value, so the enumerators must run from 0
    // without gaps and in the same order; the third name stands for value 2. Reordering one side
    // alone changes the meaning of JSON already written.
    static constexpr auto& names = JsonEnum<E>::names;

    // Compares exactly, including case; `out` is untouched when no name fits.
    static bool lookup(std::string_view text, E& out, std::string& error) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                out = static_cast<E>(i);
                return true;
            }
        }
        error = unknown_variant(text, names);
        return false;
    }
    // Expects the opening quote to be consumed already. It serves both the plain string form and
    // the key of the object form.
    static bool read_variant_name_text(TextReader& r, E& out) {
        std::string text;
        if (!r.parse_string(text)) return false;
        std::string error;
        if (!lookup(text, out, error)) {
            r.fail_data(std::move(error));
            r.fix_position();
            return false;
        }
        return true;
    }
    // Accepts `"name"` or `{"name":null}`. The object form is read by hand because it must hold
    // exactly one member and its key is checked as a variant, not as a field.
    static bool read_text(TextReader& r, E& out) {
        const auto b = r.peek_ws();
        if (!b) return r.fail_peek("EOF while parsing a value");
        if (*b == '"') {
            r.eat();
            return read_variant_name_text(r, out);
        }
        if (*b != '{') return r.fail_peek("expected value");
        if (!r.enter()) return false;
        r.eat();
        // Stays false unless the name, the colon and the null are all read, so the branches that
        // only report an error need not set it.
        bool ok = false;
        const auto k = r.peek_ws();
        if (!k) {
            r.fail_peek("EOF while parsing a value");
        } else if (*k != '"') {
            r.peek_invalid_type("variant identifier");
        } else {
            r.eat();
            ok = read_variant_name_text(r, out) && r.parse_colon();
            if (ok) {
                const auto u = r.peek_ws();
                if (!u) {
                    ok = r.fail_peek("EOF while parsing a value");
                } else if (*u == 'n') {
                    r.eat();
                    ok = r.parse_ident("ull");
                } else {
                    ok = r.peek_invalid_type("unit");
                }
            }
        }
        // Runs before `ok` is tested, so the enter above is balanced on success and failure alike.
        r.leave();
        if (!ok) return false;
        // Only a closing brace may follow the null; a comma that starts a second member ends in
        // "expected value".
        const auto end = r.peek_ws();
        if (end == '}') {
            r.eat();
            return true;
        }
        if (end) return r.fail("expected value");
        return r.fail("EOF while parsing an object");
    }
    static bool read_value(const nlohmann::json& v, E& out, std::string& error) {
        if (v.is_string()) return lookup(v.get_ref<const std::string&>(), out, error);
        if (v.is_object()) {
            // Also guards the begin() calls below, since an empty object has no first member to
            // look at.
            if (v.size() != 1) {
                error = invalid_value("map", "map with a single key");
                return false;
            }
            // The name is looked up before its content, so with both wrong the unknown variant is
            // what gets reported. `out` may already be set when the content then fails.
            if (!lookup(v.begin().key(), out, error)) return false;
            if (!v.begin().value().is_null()) {
                error = invalid_type(describe_value(v.begin().value()), "unit");
                return false;
            }
            return true;
        }
        error = invalid_type(describe_value(v), "string or map");
        return false;
    }
    static bool write(JsonWriter& w, E value) {
        // The value indexes the names directly, so it must be one of the enumerators that have a
        // name. The plain string form is the one written.
        w.string(names[static_cast<std::size_t>(value)]);
        return true;
    }
};

// ---- Records ------------------------------------------------------------------------------

template <class F>
struct ResolveCodec {
    using type = typename F::codec;
};
// Chosen when the field names no codec. The member type is looked up only here, so a field with
// its own codec may have a type for which CodecFor has no entry.
template <class F>
    requires std::is_same_v<typename F::codec, AutoCodec>
struct ResolveCodec<F> {
    using type = codec_for<typename F::member_type>;
};

// Drives every operation from the field tuple, so adding a field to the declaration extends
// reading, checking and writing together. The order of the tuple matters: it is the order of
// written keys and the layout of the array form.
template <class T>
struct RecordCodec {
    using value_type = T;
    using Decl = JsonRecord<T>;
    // The tuple is a constexpr member and therefore const, which has to be stripped before its
    // size is taken.
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Decl::fields)>>;

    static std::string struct_text() { return "struct " + std::string(Decl::name); }
    static std::string length_text() {
        // For VerificationItem this gives "struct VerificationItem with 5 elements", counting
        // fields that may be left off too.
        return std::string("struct ") + std::string(Decl::name) + " with " + std::to_string(count) +
               (count == 1 ? " element" : " elements");
    }

    // Calls fn with each field in declaration order and stops at the first false, so false can
    // mean an error or just "stop here"; the caller decides. The index arrives as a compile-time
    // constant.
    template <class Fn>
    static bool each_field(Fn&& fn) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(Decl::fields)) && ...);
        }(std::make_index_sequence<count>{});
    }

    template <class Fn>
    static bool at_field(std::size_t index, Fn&& fn) {
        // Turns a run-time index into a call with the statically typed field. The comma expression
        // yields true at the matching field, which ends the fold even when fn returned false; fn's
        // answer is kept in `result`. An index outside the tuple calls nothing and gives false.
        bool result = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((I == index && ((result = fn(std::get<I>(Decl::fields))), true)) || ...);
        }(std::make_index_sequence<count>{});
        return result;
    }

    // Returns -1 for an unknown key. Returning false from the lambda only ends the search, so
    // each_field's own result is ignored.
    static std::ptrdiff_t find_key(std::string_view key) {
        std::ptrdiff_t found = -1;
        each_field([&](auto index, const auto& f) {
            if (f.key != key) return true;
            found = static_cast<std::ptrdiff_t>(index.value);
            return false;
        });
        return found;
    }

    // The first required field that was not read, in declaration order, or an empty view.
    static std::string_view first_missing(const std::array<bool, count>& seen) {
        std::string_view missing;
        each_field([&](auto index, const auto& f) {
            using Member = typename std::remove_cvref_t<decltype(f)>::member_type;
            // Absent optional and left_off fields pass. A VerificationItem without `sha256` and
            // `matches_source` is complete, while one without `size` yields "size". Since an empty
            // view means that nothing is missing, no field may have an empty key.
            if (seen[index.value] || is_optional_v<Member> || (f.rules & left_off)) return true;
            missing = f.key;
            return false;
        });
        return missing;
    }

    // -- JSON text

    static bool read_fields_in_order_text(TextReader& r, T& out) {
        bool first = true;
        // Once the array has ended the reader is not asked for another element; the remaining
        // fields are only checked for being allowed to be absent.
        bool ended = false;
        std::size_t found = 0;
        return each_field([&](auto, const auto& f) {
            using Codec = typename ResolveCodec<std::remove_cvref_t<decltype(f)>>::type;
            if (!ended) {
                const auto next = r.next_element(first);
                if (next == TextReader::Next::Error) return false;
                if (next == TextReader::Next::Value) {
                    ++found;
                    return Codec::read_text(r, out.*(f.member));
                }
                ended = true;
            }
            // Optional fields get no pardon here. A VerificationItem array of four values ends at
            // `matches_source` and keeps its default, but one of three ends at `sha256` and fails
            // as invalid length 3. Elements beyond the last field are not looked at and are left
            // to end_seq.
            if (f.rules & left_off) return true;
            return r.fail_data(invalid_length(found, length_text()));
        });
    }

    static bool read_members_text(TextReader& r, T& out) {
        std::array<bool, count> seen{};
        bool first = true;
        std::string key;
        for (;;) {
            const auto next = r.next_key(first);
            if (next == TextReader::Next::End) break;
            if (next == TextReader::Next::Error) return false;
            r.eat();
            key.clear();
            if (!r.parse_string(key)) return false;
            const std::ptrdiff_t index = find_key(key);
            // An unknown key is tolerated, but its value still has to be consumed so that the next
            // key is found.
            if (index < 0) {
                if (!r.parse_colon() || !r.skip_value()) return false;
                continue;
            }
            // Checked before the colon, so a repeated field fails without its second value being
            // read or overwriting the first.
            if (seen[static_cast<std::size_t>(index)]) return r.fail_data(duplicate_field(key));
            seen[static_cast<std::size_t>(index)] = true;
            if (!r.parse_colon()) return false;
            const bool ok = at_field(static_cast<std::size_t>(index), [&](const auto& f) {
                using Codec = typename ResolveCodec<std::remove_cvref_t<decltype(f)>>::type;
                return Codec::read_text(r, out.*(f.member));
            });
            if (!ok) return false;
        }
        // Can be judged only after the closing brace is reached, because members may come in any
        // order.
        const std::string_view missing = first_missing(seen);
        if (!missing.empty()) return r.fail_data(missing_field(missing));
        return true;
    }

    static bool read_text(TextReader& r, T& out) {
        const auto b = r.peek_ws();
        if (!b) return r.fail_peek("EOF while parsing a value");
        if (*b != '[' && *b != '{') return r.peek_invalid_type(struct_text());
        if (!r.enter()) return false;
        r.eat();
        // The opening byte decides everything that follows: which reader runs, which end check is
        // made and which closer is expected after a failure.
        const bool as_array = *b == '[';
        bool ok = as_array ? read_fields_in_order_text(r, out) : read_members_text(r, out);
        // As in the sequence codec, leave runs on both outcomes before the closing byte is dealt
        // with.
        r.leave();
        if (ok) {
            ok = as_array ? r.end_seq() : r.end_map();
        } else {
            r.end_after_failure(as_array ? ']' : '}');
        }
        r.fix_position();
        return ok;
    }

    // -- Parsed values

    static bool read_value(const nlohmann::json& v, T& out, std::string& error) {
        if (v.is_object()) {
            std::array<bool, count> seen{};
            // Parsed objects are walked in key order, not in declaration or source order, so among
            // several bad members the alphabetically first is reported: for CopyPlanItem,
            // `conflict` comes before `relative_path`.
            for (auto it = v.begin(); it != v.end(); ++it) {
                const std::ptrdiff_t index = find_key(it.key());
                if (index < 0) continue;
                seen[static_cast<std::size_t>(index)] = true;
                const bool ok = at_field(static_cast<std::size_t>(index), [&](const auto& f) {
                    using Codec = typename ResolveCodec<std::remove_cvref_t<decltype(f)>>::type;
                    return Codec::read_value(it.value(), out.*(f.member), error);
                });
                if (!ok) return false;
            }
            const std::string_view missing = first_missing(seen);
            if (!missing.empty()) {
                error = missing_field(missing);
                return false;
            }
            return true;
        }
        if (v.is_array()) {
            const std::size_t length = v.size();
            std::size_t position = 0;
            const bool ok = each_field([&](auto, const auto& f) {
                using Codec = typename ResolveCodec<std::remove_cvref_t<decltype(f)>>::type;
                // The increment happens only while elements remain, so `position` ends as the
                // number of elements consumed and the surplus check below can rely on it.
                if (position < length) return Codec::read_value(v[position++], out.*(f.member), error);
                if (f.rules & left_off) return true;
                error = invalid_length(length, length_text());
                return false;
            });
            if (!ok) return false;
            // All fields are filled but elements remain: a CopyPlanItem array of five leaves
            // `position` at 4 and is refused.
            if (position < length) {
                error = invalid_length(length, "fewer elements in array");
                return false;
            }
            return true;
        }
        error = invalid_type(describe_value(v), struct_text());
        return false;
    }

    // -- Writing

    static bool write(JsonWriter& w, const T& value) {
        w.begin_object();
        const bool ok = each_field([&](auto, const auto& f) {
            using Codec = typename ResolveCodec<std::remove_cvref_t<decltype(f)>>::type;
            const auto& member = value.*(f.member);
            // has_value exists only on optional members, so the test must be compiled out for the
            // others; omit_null on a plain member therefore has no effect. Without omit_null an
            // empty optional is written as null.
            if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
                if ((f.rules & omit_null) && !member.has_value()) return true;
            }
            w.key(f.key);
            return Codec::write(w, member);
        });
        // As with arrays, a failed member leaves the object open and the text must not be used.
        if (!ok) return false;
        w.end_object();
        return true;
    }
};

// ---- Codec of a member type ---------------------------------------------------------------

template <>
struct CodecFor<std::string> {
    using type = StringCodec;
};
template <>
struct CodecFor<bool> {
    using type = BoolCodec;
};
template <>
struct CodecFor<std::uint8_t> {
    using type = UnsignedCodec<std::uint8_t>;
};
template <>
struct CodecFor<std::uint16_t> {
    using type = UnsignedCodec<std::uint16_t>;
};
template <>
struct CodecFor<std::uint32_t> {
    using type = UnsignedCodec<std::uint32_t>;
};
template <>
struct CodecFor<std::uint64_t> {
    using type = UnsignedCodec<std::uint64_t>;
};
template <>
struct CodecFor<std::map<std::string, std::string>> {
    using type = StringMapCodec;
};
// Resolves recursively: std::vector<InstallationRecord> becomes a SeqCodec over the RecordCodec of
// InstallationRecord.
template <class T>
struct CodecFor<std::vector<T>> {
    using type = SeqCodec<codec_for<T>>;
};
template <class T>
struct CodecFor<std::optional<T>> {
    using type = OptionalCodec<codec_for<T>>;
};
// The constraint makes this more specialised than the empty primary template, so declaring a
// JsonRecord is enough to make a type usable as a member, an element or a document.
template <class T>
    requires DeclaredRecord<T>
struct CodecFor<T> {
    using type = RecordCodec<T>;
};
template <class T>
    requires DeclaredEnum<T>
struct CodecFor<T> {
    using type = EnumCodec<T>;
};

// ---- Entry points -------------------------------------------------------------------------

// One document: the complete bytes hold exactly one value, then only white space.
template <class T, class Codec = codec_for<T>>
std::expected<T, JsonError> read_document(std::string_view bytes) {
    TextReader r(bytes);
    // Value-initialised so that absent left_off fields keep the defaults of their member
    // initialisers; T must be default constructible.
    T value{};
    // The check for trailing bytes runs only after a good read, so it cannot replace the first
    // error.
    if (!Codec::read_text(r, value) || !r.end_document()) {
        r.fix_position();
        return std::unexpected(r.take_error());
    }
    return value;
}

// One parsed argument value; messages carry no position.
template <class T, class Codec = codec_for<T>>
Result<T> decode_value(const nlohmann::json& value) {
    T out{};
    std::string error;
    if (!Codec::read_value(value, out, error)) return fail(std::move(error));
    return out;
}

template <class T, class Codec = codec_for<T>>
Result<std::string> write_json(const T& value, Style style) {
    JsonWriter w(style);
    // The text is taken only after the whole value was written, so a caller gets either complete
    // JSON or the writer's error.
    if (!Codec::write(w, value)) return fail(w.error());
    return w.take();
}

template <class T, class Codec = codec_for<T>>
Result<std::string> write_compact(const T& value) {
    return write_json<T, Codec>(value, Style::Compact);
}

template <class T, class Codec = codec_for<T>>
Result<std::string> write_pretty(const T& value) {
    return write_json<T, Codec>(value, Style::Pretty);
}

// For records without path fields, whose writing cannot fail.
template <class T, class Codec = codec_for<T>>
std::string write_infallible(const T& value, Style style) {
    JsonWriter w(style);
    // The result is not looked at, so a type with a PathCodec field anywhere inside belongs in
    // write_json, which reports the failure.
    Codec::write(w, value);
    return w.take();
}

}  // namespace kb::codec
