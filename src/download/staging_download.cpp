#include "download/staging_download.hpp"

#include <limits>

#include "download/sha256.hpp"
#include "download/text.hpp"
#include "model/errors.hpp"

namespace kb::download {

fs::Path staging_folder(const fs::Path& app_data) { return app_data / "staging"; }

Result<StagedPackage> download_to_staging(DownloadClient& client, const url::Url& request_url,
                                          const fs::Path& staging,
                                          const std::optional<std::string>& expected_sha256) {
    const std::uint64_t limit = client.options().package_size_limit;
    HttpRequest request;
    request.url = request_url;
    request.headers = {{"User-Agent", kUserAgent}, {"Accept-Encoding", "identity"}};

    std::optional<fs::TempFile> temp;
    Sha256 hash;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> declared;
    url::Url final_url;

    auto on_head = [&](const ResponseHead& head) -> Status {
        final_url = head.url;
        const std::string final_text = head.url.href();
        if (request_url.scheme == "https") {
            if (auto checked = check_download_url(final_text); !checked) return fail(checked.error());
        } else if (final_text != request_url.href()) {
            return fail("The reviewed HTTP download cannot redirect.");
        }
        if (head.status < 200 || head.status > 299 || head.status == 206)
            return fail("Download returned HTTP " + status_text(head.status) + ".");
        // Checked before the temporary file exists, so an oversized package costs no disk space.
        if (head.content_length && *head.content_length > limit)
            return fail("Download is larger than the 2 GB safety limit.");
        declared = head.content_length;
        if (auto made = fs::create_dirs(staging); !made) return fail(io_error_to_text(made.error()));
        auto created = fs::TempFile::create_in(staging);
        if (!created) return fail(describe_io_error(created.error()));
        temp.emplace(std::move(*created));
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> Status {
        count = piece.size() > std::numeric_limits<std::uint64_t>::max() - count
                    ? std::numeric_limits<std::uint64_t>::max()
                    : count + piece.size();
        if (count > limit) return fail("Download exceeded the 2 GB safety limit.");
        if (auto written = temp->write_all(std::as_bytes(piece)); !written) return fail(describe_io_error(written.error()));
        hash.update(piece);
        return {};
    };

    auto exchanged = client.exchange(request, on_head, on_body);
    if (!exchanged) {
        // The temporary file, if any, goes with `temp`.
        switch (exchanged.error().phase) {
            case ExchangeError::Phase::Send: return fail(describe_send_error(exchanged.error().client));
            case ExchangeError::Phase::Body: return fail(describe_stream_error(exchanged.error().client));
            case ExchangeError::Phase::Handler: return fail(exchanged.error().sentence);
        }
    }
    if (declared && count != *declared) return fail(std::string(kSourceInterrupted));

    std::string digest = hash.finish_hex();
    if (expected_sha256) {
        std::string_view wanted = trim_whitespace(*expected_sha256);
        if (!wanted.empty() && !ascii_iequals(wanted, digest))
            return fail("SHA-256 mismatch. Expected " + *expected_sha256 + ", received " + digest + ".");
    }

    std::string name = download_file_name(request_url);
    fs::Path final_path = staging / (digest + "-" + name);
    // Not flushed first: a package lost in a power cut is downloaded again.
    if (auto renamed = discard_temp_download_on_error(temp->persist_unflushed(final_path), *temp); !renamed)
        return fail(renamed.error());
    return StagedPackage{final_url.href(), fs::path_text(final_path), name, count, digest};
}

std::string download_file_name(const url::Url& url) {
    std::string source = "package.bin";
    if (!url.opaque_path) {
        for (auto it = url.path.rbegin(); it != url.path.rend(); ++it) {
            if (!it->empty()) {
                source = *it;
                break;
            }
        }
    }
    std::string name = sanitize_file_name(source);
    return name.empty() ? "package.bin" : name;
}

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '.' || c == '_';
        out.push_back(kept ? static_cast<char>(c) : '_');
        // One "_" for each character, however many bytes it takes.
        std::size_t length = 1;
        if (c >= 0xC0) {
            std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            bool whole = i + n <= text.size();
            for (std::size_t k = 1; whole && k < n; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) whole = false;
            if (whole) length = n;
        }
        i += length;
    }
    return out;
}

Status discard_temp_download_on_error(IoResult<void> renamed, fs::TempFile& temp) {
    if (renamed) return {};
    std::string sentence = describe_io_error(renamed.error());
    temp.discard();
    return fail(sentence);
}

}  // namespace kb::download
