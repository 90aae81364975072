#include "elevated_helper/helper_protocol.hpp"

#include <array>
#include <cstddef>

#include "model/errors.hpp"
#include "model/helper_documents_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/sha256.hpp"
#include "platform/system.hpp"
#include "transaction/install_execution.hpp"

namespace kb {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <std::size_t N>
std::array<std::byte, N> little_endian(std::uint64_t value) {
    std::array<std::byte, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    return bytes;
}

std::string with_suffix(std::string_view session_id, std::string_view request_id, std::string_view suffix) {
    std::string name(session_id);
    name += '-';
    name += request_id;
    name += suffix;
    return name;
}

Status write_document(const fs::Path& target, const Result<std::string>& encoded) {
    if (!target.has_parent_path() || !target.has_filename()) return fail("Helper file path is incomplete.");
    if (auto made = fs::create_private_dirs(target.parent_path()); !made) return fail(io_error_to_text(made.error()));
    if (!encoded) return fail(encoded.error());
    const fs::Path temporary = fs::record_temp_path(target);
    {
        auto file = fs::create_or_truncate(temporary);
        if (!file) return fail(io_error_to_text(file.error()));
        if (auto written = file->write_all(*encoded); !written) return fail(io_error_to_text(written.error()));
    }
    if (auto moved = fs::rename_replace(temporary, target); !moved) return fail(io_error_to_text(moved.error()));
    return {};
}

}  // namespace

bool is_helper_id(std::string_view text) {
    if (text.empty() || text.size() > 64 || !is_lower_alnum(text.front())) return false;
    for (char c : text)
        if (!is_lower_alnum(c) && c != '-') return false;
    return true;
}

bool is_helper_secret(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!is_hex(c)) return false;
    return true;
}

std::string make_helper_session_id() { return sys::random_hex(16); }

std::string make_helper_secret() { return sys::random_hex(32); }

Result<std::string> make_helper_request_id(const std::vector<HelperInstallOperation>& operations) {
    auto now = sys::unix_time_seconds();
    if (!now) return fail(now.error());
    Sha256 hasher;
    hasher.update(little_endian<8>(*now));
    hasher.update(little_endian<4>(sys::current_process_id()));
    hasher.update("SystemTime { intervals: " + std::to_string(system_time_intervals()) + " }");
    for (const auto& operation : operations) {
        hasher.update(operation.operationId);
        hasher.update(operation.pluginId);
    }
    return hasher.finish_hex();
}

Result<std::string> compute_request_auth_tag(const ElevatedHelperRequest& request, std::string_view secret) {
    ElevatedHelperRequest unsigned_copy = request;
    unsigned_copy.authTag.clear();
    auto encoded = serialize_elevated_helper_request(unsigned_copy);
    if (!encoded) return fail(encoded.error());
    Sha256 hasher;
    hasher.update(secret);
    hasher.update(*encoded);
    hasher.update(secret);
    return hasher.finish_hex();
}

bool auth_tags_equal(std::string_view expected, std::string_view given) {
    if (expected.size() != given.size()) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
    return difference == 0;
}

bool has_unverified_result_item(const std::vector<HelperInstallResultItem>& items) {
    for (const auto& item : items)
        if (item.verification.status != "verified") return true;
    return false;
}

std::string helper_request_name(std::string_view session_id, std::string_view request_id) {
    return with_suffix(session_id, request_id, ".request.json");
}

std::string helper_running_name(std::string_view session_id, std::string_view request_id) {
    return with_suffix(session_id, request_id, ".running.json");
}

std::string helper_result_name(std::string_view session_id, std::string_view request_id) {
    return with_suffix(session_id, request_id, ".result.json");
}

std::string helper_heartbeat_name(std::string_view session_id) { return std::string(session_id) + ".heartbeat"; }

std::string helper_rejected_name(std::string_view request_name) {
    std::string name(request_name);
    if (name.ends_with(".json")) name.replace(name.size() - 4, 4, "rejected");
    return name;
}

fs::Path helper_requests_dir(const fs::Path& app_data) { return app_data / kElevationRequestsFolder; }

fs::Path helper_request_path(const fs::Path& app_data, std::string_view session_id, std::string_view request_id) {
    return fs::entry_path(helper_requests_dir(app_data), helper_request_name(session_id, request_id));
}

fs::Path helper_running_path(const fs::Path& app_data, std::string_view session_id, std::string_view request_id) {
    return fs::entry_path(helper_requests_dir(app_data), helper_running_name(session_id, request_id));
}

fs::Path helper_result_path(const fs::Path& app_data, std::string_view session_id, std::string_view request_id) {
    return fs::entry_path(helper_requests_dir(app_data), helper_result_name(session_id, request_id));
}

fs::Path helper_heartbeat_path(const fs::Path& app_data, std::string_view session_id) {
    return fs::entry_path(helper_requests_dir(app_data), helper_heartbeat_name(session_id));
}

Status write_elevated_helper_request(const fs::Path& target, const ElevatedHelperRequest& request) {
    return write_document(target, serialize_elevated_helper_request(request));
}

Status write_elevated_helper_result(const fs::Path& target, const ElevatedHelperResult& result) {
    return write_document(target, serialize_elevated_helper_result(result));
}

IoResult<fs::File> create_fresh_in(const fs::Dir& folder, const std::string& name) {
    // Another process of the user may put a name there again right after it went; it is then
    // removed again, a few times, rather than written through.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        if (auto removed = folder.remove_file(name); !removed && removed.error().kind != IoErrorKind::NotFound)
            return io_fail(removed.error());
        auto file = folder.create_new(name);
        if (file || file.error().kind != IoErrorKind::AlreadyExists || attempt == kAttempts) return file;
    }
}

Status write_elevated_helper_result_in(const fs::Dir& folder, const std::string& name, const ElevatedHelperResult& result,
                                       const std::optional<fs::FileOwner>& owner) {
    auto encoded = serialize_elevated_helper_result(result);
    if (!encoded) return fail(encoded.error());
    const std::string temporary = name + ".tmp";
    {
        auto file = create_fresh_in(folder, temporary);
        if (!file) return fail(io_error_to_text(file.error()));
        if (auto written = file->write_all(*encoded); !written) return fail(io_error_to_text(written.error()));
        if (owner) {
            if (auto given = fs::give_to_owner(*file, *owner); !given) return fail(io_error_to_text(given.error()));
        }
    }
    if (auto moved = folder.rename_replace(temporary, name); !moved) return fail(io_error_to_text(moved.error()));
    return {};
}

bool heartbeat_time_is_fresh(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now) {
    if (modified > now) return false;
    return now - modified <= kHeartbeatFreshness;
}

bool helper_heartbeat_is_fresh(const fs::Path& app_data, std::string_view session_id) {
    auto info = fs::status(helper_heartbeat_path(app_data, session_id));
    if (!info || !info->is_regular()) return false;
    const std::chrono::system_clock::time_point modified{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info->modified_ns))};
    return heartbeat_time_is_fresh(modified, std::chrono::system_clock::now());
}

}  // namespace kb
