// Fuzzes the Deflate64 inflater on raw streams: decoding the input in one piece and in small
// pieces into small buffers must give the same bytes and the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "archive/inflate64.hpp"

namespace {

constexpr std::size_t kMaxOutput = 1u << 20;

struct Outcome {
    std::vector<std::uint8_t> bytes;
    bool ok = false;
};

Outcome inflate(std::span<const std::uint8_t> input, std::size_t in_piece, std::size_t out_piece) {
    kb::archive::Inflate64 inflater;
    Outcome outcome;
    std::vector<std::uint8_t> buffer(out_piece);
    std::size_t pos = 0;
    while (outcome.bytes.size() < kMaxOutput) {
        std::size_t n = std::min(in_piece, input.size() - pos);
        auto step = inflater.step(input.subspan(pos, n), pos + n == input.size(), buffer);
        if (!step) return outcome;
        pos += step->consumed;
        outcome.bytes.insert(outcome.bytes.end(), buffer.begin(), buffer.begin() + step->produced);
        if (step->finished) {
            outcome.ok = true;
            return outcome;
        }
        if (step->consumed == 0 && step->produced == 0) std::abort();  // every call must make progress
    }
    outcome.ok = true;  // stopped at the output cap
    outcome.bytes.resize(kMaxOutput);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t in_piece = 1 + data[0] % 64;
    std::size_t out_piece = 1 + data[1] * 17;
    std::span<const std::uint8_t> input(data + 2, size - 2);
    Outcome whole = inflate(input, input.size() + 1, 1 << 16);
    Outcome pieces = inflate(input, in_piece, out_piece);
    std::size_t common = std::min(whole.bytes.size(), pieces.bytes.size());
    if (whole.ok && pieces.ok && whole.bytes != pieces.bytes) std::abort();
    if (whole.ok != pieces.ok && common == kMaxOutput) return 0;
    if (whole.ok != pieces.ok) std::abort();
    if (!std::equal(whole.bytes.begin(), whole.bytes.begin() + common, pieces.bytes.begin())) std::abort();
    return 0;
}
