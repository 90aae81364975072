#pragma once
// Streaming decoders for the compression methods of ZIP entries: stored, deflate (zlib),
// deflate64 (our own), bzip2 (libbz2), LZMA and XZ (liblzma) and Zstandard (libzstd).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kb::archive {

bool is_supported_zip_method(std::uint16_t method);

class ZipDecoder {
public:
    struct Progress {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool finished = false;  // the compressed stream ended and all its output was handed out
    };

    // A decoder for `method` (one that is_supported_zip_method accepts). The declared
    // uncompressed size bounds what LZMA may decode and the dictionary it allocates.
    static std::expected<ZipDecoder, std::string> create(std::uint16_t method, std::uint64_t uncompressed_size);

    ~ZipDecoder();
    ZipDecoder(ZipDecoder&&) noexcept;
    ZipDecoder& operator=(ZipDecoder&&) noexcept;

    // Takes what it can of `input` and writes what it can into `output`; `input_ended` says
    // that nothing follows `input`. Fails with a short description of damaged data.
    std::expected<Progress, std::string> step(std::span<const std::uint8_t> input, bool input_ended,
                                              std::span<std::uint8_t> output);

    struct State;

private:
    explicit ZipDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kb::archive
