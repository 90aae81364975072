#pragma once
// A streaming inflater for Deflate64 (ZIP method 9), which zlib does not read.
//
// Deflate64 is Deflate with a 64 KiB window, length code 285 carrying 16 extra bits and
// distance codes 30 and 31. The inflater keeps its own copy of unread input, so a caller may
// hand over input in pieces of any size and take output into buffers of any size.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kb::archive {

class Inflate64 {
public:
    struct Progress {
        std::size_t consumed = 0;  // input bytes taken over by this call
        std::size_t produced = 0;  // output bytes written by this call
        bool finished = false;     // the final block ended and every byte was handed out
    };

    Inflate64();
    ~Inflate64();
    Inflate64(Inflate64&&) noexcept;
    Inflate64& operator=(Inflate64&&) noexcept;

    // Takes what it can of `input` and writes what it can into `output`. `input_ended` says
    // that no input follows what has been given. Fails with a short description of the
    // fault when the data is not a valid Deflate64 stream.
    std::expected<Progress, std::string> step(std::span<const std::uint8_t> input, bool input_ended,
                                              std::span<std::uint8_t> output);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kb::archive
