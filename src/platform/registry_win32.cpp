/*
 * Reads and writes text and 32-bit number values under the current user's registry hive. Both
 * directions first turn the UTF-8 key and name into wide text and refuse input that does not
 * convert. Reading asks for the type and size first and fetches the data in a second call, while
 * writing picks the registry type from the value's own type. No key handle or other state is kept
 * between calls.
 */
#include <windows.h>

#include "platform/registry.hpp"
#include "platform/win32_text.hpp"

namespace kb::registry {

namespace {

IoError invalid_text() { return make_io_error(IoErrorKind::InvalidInput, "registry key or value name is not valid UTF-8"); }

}  // namespace

// The keys live in the system's own registry; there is no file of the layer's own.
IoResult<std::filesystem::path> store_path() { return io_fail(make_io_error(IoErrorKind::NotFound)); }

IoResult<std::optional<Value>> get_value(std::string_view key, std::string_view name) {
    auto wide_key = win32::wide_from_utf8(key);
    auto wide_name = win32::wide_from_utf8(name);
    if (!wide_key || !wide_name) return io_fail(invalid_text());
    DWORD type = 0;
    DWORD size = 0;
    // These flags make the call fail for a value of another type, such as binary, so that comes
    // back as an error and not as an absent value.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_DWORD;
    LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, wide_key->c_str(), wide_name->c_str(), flags, &type, nullptr, &size);
    // A missing key or value is a normal answer: success holding an empty optional.
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::optional<Value>();
    if (status != ERROR_SUCCESS) return io_fail(win32::io_error_from_code(static_cast<unsigned long>(status)));
    if (type == REG_DWORD) {
        DWORD number = 0;
        size = sizeof number;
        status = ::RegGetValueW(HKEY_CURRENT_USER, wide_key->c_str(), wide_name->c_str(), RRF_RT_REG_DWORD, nullptr, &number, &size);
        if (status != ERROR_SUCCESS) return io_fail(win32::io_error_from_code(static_cast<unsigned long>(status)));
        return std::optional<Value>(Value{ValueType::Dword, {}, number});
    }
    // The value may grow between the two calls; ask again until it fits.
    std::wstring text;
    do {
        // `size` counts bytes, and the extra character keeps the buffer from being empty. With
        // 2-byte characters, a size of 8 gives 8 / 2 + 1 = 5 characters, so 10 bytes are offered.
        text.resize(size / sizeof(wchar_t) + 1);
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        status = ::RegGetValueW(HKEY_CURRENT_USER, wide_key->c_str(), wide_name->c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size);
    } while (status == ERROR_MORE_DATA);
    if (status != ERROR_SUCCESS) return io_fail(win32::io_error_from_code(static_cast<unsigned long>(status)));
    // `size` now holds the bytes really written, terminator included: "abc" gives 8, so 4
    // characters, and the loop below strips the null to leave 3.
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    // Exact, so that a value that is not Unicode text never equals any text the program compares it with.
    return std::optional<Value>(Value{ValueType::String, win32::exact_utf8_from_wide(text), 0});
}

IoResult<void> set_value(std::string_view key, std::string_view name, const Value& value) {
    auto wide_key = win32::wide_from_utf8(key);
    auto wide_name = win32::wide_from_utf8(name);
    if (!wide_key || !wide_name) return io_fail(invalid_text());
    LSTATUS status;
    if (value.type == ValueType::Dword) {
        DWORD number = value.dword;
        status = ::RegSetKeyValueW(HKEY_CURRENT_USER, wide_key->c_str(), wide_name->c_str(), REG_DWORD, &number, sizeof number);
    } else {
        auto text = win32::wide_from_utf8(value.string);
        if (!text) return io_fail(invalid_text());
        // The byte count of a REG_SZ must include the terminating null, hence the + 1.
        status = ::RegSetKeyValueW(HKEY_CURRENT_USER, wide_key->c_str(), wide_name->c_str(), REG_SZ, text->c_str(),
                                   static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS) return io_fail(win32::io_error_from_code(static_cast<unsigned long>(status)));
    return {};
}

}  // namespace kb::registry
