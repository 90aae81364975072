/*
 * Turns a URL into a staged file named by its digest. download_to_staging gives the client two
 * callbacks: the first judges the response head, then opens the temporary file and starts a writer
 * thread; the second counts each piece of the body and passes it to that thread. After the
 * transfer the writer has to be finished before the digest is read, and length and digest are
 * compared before the file gets its final name. An early return drops the writer first and the
 * temporary file after it.
 */
#include "download/staging_download.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "download/text.hpp"
#include "model/errors.hpp"
#include "platform/name_rules.hpp"
#include "platform/sha256.hpp"

namespace kb::download {

namespace {

// Writes and hashes the body on a worker thread, so that disk and digest overlap the transfer
// instead of holding it up. Pieces are gathered into blocks; at most a few blocks wait.
class WriteAndHash {
public:
    // The thread starts once the other members exist, since run() uses the mutex, the queue and
    // the flags at once.
    WriteAndHash(fs::TempFile& file, Sha256& hash) : file_(file), hash_(hash), worker_([this] { run(); }) {}

    // Without finish(), what still waits is dropped: the download failed.
    ~WriteAndHash() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            abandoned_ = true;
        }
        // The worker wakes, empties the queue and returns; the jthread member then joins it, so no
        // write is running when the file goes.
        ready_.notify_all();
    }

    // Copies the piece; fails with the sentence of an earlier write that failed.
    Status push(std::span<const char> piece) {
        // A piece may span blocks: 2.5 MiB arriving at an empty buffer queues two full blocks and
        // leaves 0.5 MiB in `filling_`. Only the calling thread touches that buffer, so it needs
        // no lock.
        while (!piece.empty()) {
            std::size_t room = kBlockSize - filling_.size();
            std::size_t take = std::min(room, piece.size());
            filling_.insert(filling_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
            piece = piece.subspan(take);
            if (filling_.size() == kBlockSize)
                if (auto sent = send(); !sent) return sent;
        }
        std::lock_guard lock(mutex_);
        if (error_) return fail(*error_);
        return {};
    }

    // Waits until every byte is written and hashed.
    Status finish() {
        if (!filling_.empty())
            if (auto sent = send(); !sent) return sent;
        std::unique_lock lock(mutex_);
        closing_ = true;
        ready_.notify_all();
        // `finished_` is set after the last block was handled, so once this wait ends the caller
        // can read the hash and rename the file without racing the worker.
        drained_.wait(lock, [this] { return finished_; });
        if (error_) return fail(*error_);
        return {};
    }

private:
    // With eight blocks waiting, one filling and one being written, about 10 MiB are held at most,
    // however slow the disk is.
    static constexpr std::size_t kBlockSize = 1 << 20;
    static constexpr std::size_t kMaxWaiting = 8;

    Status send() {
        std::unique_lock lock(mutex_);
        // Holds the transfer back while the disk lags. A write error also ends the wait, so the
        // caller learns of it instead of queuing more.
        drained_.wait(lock, [this] { return queue_.size() < kMaxWaiting || error_; });
        if (error_) return fail(*error_);
        queue_.push_back(std::move(filling_));
        filling_ = {};
        filling_.reserve(kBlockSize);
        ready_.notify_one();
        return {};
    }

    void run() {
        for (;;) {
            std::vector<char> block;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
                // `closing_` alone lets the loop work off what still waits before it ends; an
                // abandoned download throws it away.
                if (abandoned_) queue_.clear();
                if (queue_.empty()) {
                    finished_ = true;
                    drained_.notify_all();
                    return;
                }
                block = std::move(queue_.front());
                queue_.pop_front();
                drained_.notify_all();
            }
            if (failed_) continue;  // drain without work once a write failed
            if (auto written = file_.write_all(std::as_bytes(std::span(block))); !written) {
                std::lock_guard lock(mutex_);
                error_ = describe_io_error(written.error());
                failed_ = true;
                drained_.notify_all();
                continue;
            }
            // Hashed after the write, by this one thread and in queue order, so the digest follows
            // the order of the file. Both run outside the lock, which lets push() go on queuing
            // meanwhile.
            hash_.update(std::as_bytes(std::span(block)));
        }
    }

    fs::TempFile& file_;
    Sha256& hash_;
    std::vector<char> filling_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable drained_;
    std::deque<std::vector<char>> queue_;
    bool closing_ = false;
    bool abandoned_ = false;
    bool finished_ = false;
    bool failed_ = false;  // worker thread only
    std::optional<std::string> error_;
    std::jthread worker_;  // last: joins before the members it uses go
};

}  // namespace

fs::Path staging_folder(const fs::Path& app_data) { return app_data / "staging"; }

Result<StagedPackage> download_to_staging(DownloadClient& client, const url::Url& request_url,
                                          const fs::Path& staging,
                                          const std::optional<std::string>& expected_sha256) {
    const std::uint64_t limit = client.options().package_size_limit;
    HttpRequest request;
    request.url = request_url;
    // Asks for the body unencoded, so that Content-Length, the byte count and the digest all refer
    // to the bytes that are stored.
    request.headers = {{"User-Agent", kUserAgent}, {"Accept-Encoding", "identity"}};

    std::optional<fs::TempFile> temp;
    Sha256 hash;
    std::optional<WriteAndHash> writer;  // declared after `temp` and `hash`: it goes first
    std::uint64_t count = 0;
    std::optional<std::uint64_t> declared;
    url::Url final_url;

    auto on_head = [&](const ResponseHead& head) -> Status {
        final_url = head.url;
        const std::string final_text = head.url.href();
        // An https request may end at another URL, which must itself pass check_download_url; any
        // other request must end exactly where it began.
        if (request_url.scheme == "https") {
            if (auto checked = check_download_url(final_text); !checked) return fail(checked.error());
        } else if (final_text != request_url.href()) {
            return fail("The reviewed HTTP download cannot redirect.");
        }
        // 206 is a success status too, but it carries only a part of the file.
        if (head.status < 200 || head.status > 299 || head.status == 206)
            return fail("Download returned HTTP " + status_text(head.status) + ".");
        // Checked before the temporary file exists, so an oversized package costs no disk space.
        if (head.content_length && *head.content_length > limit)
            return fail("Download is larger than the 2 GB safety limit.");
        declared = head.content_length;
        if (auto made = fs::create_private_dirs(staging); !made) return fail(io_error_to_text(made.error()));
        // Created in the staging folder itself, so the last step is a rename within one folder.
        auto created = fs::TempFile::create_in(staging);
        if (!created) return fail(describe_io_error(created.error()));
        temp.emplace(std::move(*created));
        writer.emplace(*temp, hash);
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> Status {
        // Saturates instead of wrapping, so a huge sum still compares as above the limit. The head
        // may declare no length, which is why the body is counted as well.
        count = piece.size() > std::numeric_limits<std::uint64_t>::max() - count
                    ? std::numeric_limits<std::uint64_t>::max()
                    : count + piece.size();
        if (count > limit) return fail("Download exceeded the 2 GB safety limit.");
        return writer->push(piece);
    };

    auto exchanged = client.exchange(request, on_head, on_body);
    // Blocks may still be waiting when the exchange returns. Reading the digest before this wait
    // would cover a part of the file, and a late write error would go unnoticed.
    if (exchanged && writer) {
        if (auto finished = writer->finish(); !finished) return fail(finished.error());
    }
    if (!exchanged) {
        // The temporary file, if any, goes with `temp`.
        switch (exchanged.error().phase) {
            case ExchangeError::Phase::Send: return fail(describe_send_error(exchanged.error().client));
            case ExchangeError::Phase::Body: return fail(describe_stream_error(exchanged.error().client));
            case ExchangeError::Phase::Handler: return fail(exchanged.error().sentence);
        }
    }
    // With 1000 bytes declared and 900 counted, the package is incomplete even though the exchange
    // reported no error.
    if (declared && count != *declared) return fail(std::string(kSourceInterrupted));

    std::string digest = hash.finish_hex();
    if (expected_sha256) {
        // A blank expected value counts as none, and the case of its letters does not matter.
        std::string_view wanted = trim_whitespace(*expected_sha256);
        if (!wanted.empty() && !ascii_iequals(wanted, digest))
            return fail("SHA-256 mismatch. Expected " + *expected_sha256 + ", received " + digest + ".");
    }

    // Named after the URL that was asked for, while the returned record carries the URL that
    // answered.
    std::string name = download_file_name(request_url);
    // The name is sanitized to ASCII, so it always names a path.
    fs::Path final_path = fs::entry_path(staging, digest + "-" + name);
    // Not flushed first: a package lost in a power cut is downloaded again.
    if (auto renamed = discard_temp_download_on_error(temp->persist_unflushed(final_path), *temp); !renamed)
        return fail(renamed.error());
    return StagedPackage{final_url.href(), fs::path_text(final_path), name, count, digest};
}

std::string download_file_name(const url::Url& url) {
    std::string source = "package.bin";
    if (!url.opaque_path) {
        // Empty segments are passed over, so "/files/a.zip/" gives "a.zip". Segments are still
        // percent-encoded here, so sanitizing turns "My%20Kit.zip" into "My_20Kit.zip".
        for (auto it = url.path.rbegin(); it != url.path.rend(); ++it) {
            if (!it->empty()) {
                source = *it;
                break;
            }
        }
    }
    // A name the system would keep otherwise could not be opened again under its own name.
    std::string name = fs::name_as_kept(sanitize_file_name(source));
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
            // The lead byte tells the length, and the bytes after it must be continuation bytes:
            // "é.zip" becomes "_.zip", while a broken sequence gives one "_" for each of its
            // bytes.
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
    // The rename is an argument of the call, so it has already been tried by the time this runs.
    if (renamed) return {};
    std::string sentence = describe_io_error(renamed.error());
    temp.discard();
    return fail(sentence);
}

}  // namespace kb::download
