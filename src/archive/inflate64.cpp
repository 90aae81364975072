/*
 * Decodes a Deflate64 stream piece by piece, keeping all progress in State between calls of step.
 * Each call copies new input behind the unread rest, then alternates between handing out decoded
 * bytes and decoding more until the output is full, input runs short or the stream ends.
 * decode_some moves between block headers and block bodies by mode. Symbols go through a fast loop
 * while both buffers have ample room, and near the edges through a careful one that rewinds when
 * input runs short inside a match.
 */
#include "archive/inflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kb::archive {

namespace {

constexpr std::size_t kWindow = 65536;
constexpr std::size_t kMaxMatch = 65538;  // 3 + the 16 extra bits of length code 285
// Decoded bytes stay here until the caller takes them; the last 64 KiB are the history.
constexpr std::size_t kOutCapacity = kWindow + kMaxMatch + 2 * kWindow;
constexpr std::size_t kInCapacity = 2 * kWindow;
constexpr int kFastBits = 10;
constexpr int kMaxCodeBits = 15;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last two entries reach past ordinary Deflate: 49153 plus 14 extra bits ends at 65536,
// exactly kWindow.
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a table of the codes up to kFastBits long, indexed by the next
// input bits, and the counts and ordered symbols that decode the longer ones bit by bit.
struct Huffman {
    std::array<std::uint16_t, 1u << kFastBits> fast{};  // (length << 9) | symbol; 0 = not there
    std::array<std::uint16_t, kMaxCodeBits + 1> count{};
    std::array<std::uint16_t, 288> symbols{};
};

// False when the lengths over-subscribe the code space. Incomplete codes are accepted; an
// unused code then fails when it is met.
bool build_huffman(Huffman& code, const std::uint8_t* lengths, int n) {
    code.count.fill(0);
    for (int s = 0; s < n; ++s) ++code.count[lengths[s]];
    // Symbols of length 0 have no code; counting them would shift the first code values computed
    // below.
    code.count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
        // `left` is the number of codes still free at this length. Three codes of length 1 give 2
        // - 3 = -1, so they are refused.
        left = (left << 1) - code.count[len];
        if (left < 0) return false;
    }
    // Symbols are sorted by code length, then by value. Lengths {2, 1, 2} give offset 0 for length
    // 1 and offset 1 for length 2, so the order is 1, 0, 2.
    std::array<std::uint16_t, kMaxCodeBits + 2> offsets{};
    for (int len = 1; len <= kMaxCodeBits; ++len) offsets[len + 1] = offsets[len] + code.count[len];
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0) code.symbols[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);

    code.fast.fill(0);
    std::array<std::uint32_t, kMaxCodeBits + 1> next{};
    // `next` holds the first code of each length, and symbols of one length take successive
    // values. For lengths {2, 1, 2}, symbol 1 gets 0, symbol 0 gets 10 and symbol 2 gets 11 in
    // binary.
    std::uint32_t c = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
        c = (c + code.count[len - 1]) << 1;
        next[len] = c;
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (len == 0) continue;
        std::uint32_t value = next[len]++;
        if (len > kFastBits) continue;
        // Codes arrive with their highest bit first, but the bit buffer is read from its low end,
        // so the index needs the bits mirrored.
        std::uint32_t reversed = 0;
        for (int i = 0; i < len; ++i) reversed |= ((value >> i) & 1u) << (len - 1 - i);
        // The input bits after the code can be anything, so every index with the code in its low
        // bits gets the entry: 10 mirrored is 01 and fills 1, 5, 9 and so on.
        for (std::uint32_t i = reversed; i < (1u << kFastBits); i += 1u << len)
            code.fast[i] = static_cast<std::uint16_t>((len << 9) | s);
    }
    return true;
}

enum class Mode { Header, Stored, Codes, Done };
enum class Run { Room, NeedInput, BlockEnd };

}  // namespace

struct Inflate64::State {
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kInCapacity);
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    // Set only when the caller has no more input and all of it has been taken in. Until then a
    // shortage means waiting; afterwards it is an error.
    bool ended = false;
    std::uint64_t bitbuf = 0;
    int bitcnt = 0;

    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kOutCapacity);
    std::size_t wpos = 0;  // next byte to decode into
    std::size_t rpos = 0;  // next byte to hand out

    Mode mode = Mode::Header;
    bool last_block = false;
    std::uint32_t stored_left = 0;
    Huffman fixed_lit, fixed_dist, dyn_lit, dyn_dist;
    // Both point at tables inside this same State, so it must not be copied or moved; Inflate64
    // holds it behind a pointer.
    const Huffman* lit = nullptr;
    const Huffman* dist = nullptr;
    std::string error;

    State() {
        // The fixed codes never change, so they are built once per decoder. Symbols 286 and 287
        // take part to fill the code space but are refused when decoded.
        std::array<std::uint8_t, 288> lengths{};
        for (int i = 0; i < 144; ++i) lengths[i] = 8;
        for (int i = 144; i < 256; ++i) lengths[i] = 9;
        for (int i = 256; i < 280; ++i) lengths[i] = 7;
        for (int i = 280; i < 288; ++i) lengths[i] = 8;
        build_huffman(fixed_lit, lengths.data(), 288);
        lengths.fill(5);
        build_huffman(fixed_dist, lengths.data(), 32);
    }

    // Tops the bit buffer up to at least n bits; false when the input held so far runs out.
    bool ensure(int n) {
        while (bitcnt < n) {
            if (in_pos == in_len) return false;
            // A byte needs 8 free bits of the 64, hence the limit of 56. Bytes moved stay in the
            // bit buffer even when the result is false, so a later call carries on from them.
            while (bitcnt <= 56 && in_pos < in_len) {
                bitbuf |= static_cast<std::uint64_t>(in[in_pos++]) << bitcnt;
                bitcnt += 8;
            }
        }
        return true;
    }

    std::uint32_t take(int n) {
        std::uint32_t v = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << n) - 1));
        bitbuf >>= n;
        bitcnt -= n;
        return v;
    }

    struct Snapshot {
        std::size_t in_pos;
        std::uint64_t bitbuf;
        int bitcnt;
    };
    Snapshot snapshot() const { return {in_pos, bitbuf, bitcnt}; }
    void restore(const Snapshot& s) {
        in_pos = s.in_pos;
        bitbuf = s.bitbuf;
        bitcnt = s.bitcnt;
    }

    // -1: more input needed; -2: invalid code (error set).
    int decode(const Huffman& code) {
        // The longest code is asked for although the actual one may be shorter. At the end of the
        // input, decoding goes on with what is left, and the length tests below catch a code that
        // needs more. No bits are taken before -1 is returned.
        if (!ensure(kMaxCodeBits) && !ended) return -1;
        std::uint16_t entry = code.fast[bitbuf & ((1u << kFastBits) - 1)];
        if (entry != 0) {
            int len = entry >> 9;
            if (len > bitcnt) return truncated();
            take(len);
            return entry & 0x1FF;
        }
        // `first` is the first code of the current length and `index` its place in `symbols`. With
        // lengths {2, 1, 2} and input bits 1, 1, length 1 misses and moves them on to 2 and 1;
        // then value 3 gives symbols[1 + (3 - 2)], which is symbol 2.
        int value = 0, first = 0, index = 0;
        std::uint64_t bits = bitbuf;
        for (int len = 1; len <= kMaxCodeBits; ++len) {
            value |= static_cast<int>(bits & 1u);
            bits >>= 1;
            int count = code.count[len];
            if (value - count < first) {
                if (len > bitcnt) return truncated();
                take(len);
                return code.symbols[index + (value - first)];
            }
            index += count;
            first += count;
            first <<= 1;
            value <<= 1;
        }
        error = "invalid Huffman code";
        return -2;
    }

    int truncated() {
        error = "compressed data ended early";
        return -2;
    }

    // Reads n bits: 1 when there, 0 when more input is needed, -1 when the input ended.
    int need(int n) {
        if (ensure(n)) return 1;
        if (!ended) return 0;
        truncated();
        return -1;
    }

    // Header of the next block. Returns false with NeedInput when it is not all there yet.
    std::expected<bool, std::string> read_header() {
        // The header is read all or nothing: when it is cut short everything is rewound, and the
        // next try starts again at its first bit.
        Snapshot start = snapshot();
        auto more = [&]() -> std::expected<bool, std::string> {
            restore(start);
            if (ended) return std::unexpected(std::string("compressed data ended early"));
            return false;
        };
        if (!ensure(3)) return more();
        last_block = take(1) != 0;
        std::uint32_t type = take(2);
        if (type == 0) {
            // Stored data starts at a byte boundary. Bytes enter the bit buffer whole, so the
            // remainder by 8 is what is left of the current one.
            take(bitcnt % 8);
            if (!ensure(32)) return more();
            std::uint32_t len = take(16);
            std::uint32_t nlen = take(16);
            if (len != (~nlen & 0xFFFFu)) return std::unexpected(std::string("invalid stored block length"));
            stored_left = len;
            mode = Mode::Stored;
            return true;
        }
        if (type == 1) {
            lit = &fixed_lit;
            dist = &fixed_dist;
            mode = Mode::Codes;
            return true;
        }
        if (type == 3) return std::unexpected(std::string("invalid block type"));

        if (!ensure(14)) return more();
        int nlit = static_cast<int>(take(5)) + 257;
        int ndist = static_cast<int>(take(5)) + 1;
        int ncode = static_cast<int>(take(4)) + 4;
        std::array<std::uint8_t, 19> cl_lengths{};
        for (int i = 0; i < ncode; ++i) {
            if (!ensure(3)) return more();
            cl_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(take(3));
        }
        Huffman cl;
        if (!build_huffman(cl, cl_lengths.data(), 19)) return std::unexpected(std::string("invalid code lengths code"));
        // The lengths of both codes form one sequence, so a repeat may cross from the literal
        // lengths into the distance lengths.
        std::array<std::uint8_t, 288 + 32> lengths{};
        int i = 0;
        while (i < nlit + ndist) {
            int sym = decode(cl);
            if (sym == -1) return more();
            if (sym < 0) return std::unexpected(error);
            if (sym < 16) {
                lengths[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18
            // gives 11 to 138 zeros.
            int extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
            int got = need(extra);
            if (got == 0) return more();
            if (got < 0) return std::unexpected(error);
            std::uint8_t value = 0;
            int repeat;
            if (sym == 16) {
                if (i == 0) return std::unexpected(std::string("repeated length with no first length"));
                value = lengths[i - 1];
                repeat = 3 + static_cast<int>(take(2));
            } else if (sym == 17) {
                repeat = 3 + static_cast<int>(take(3));
            } else {
                repeat = 11 + static_cast<int>(take(7));
            }
            if (i + repeat > nlit + ndist) return std::unexpected(std::string("too many code lengths"));
            while (repeat-- > 0) lengths[i++] = value;
        }
        if (lengths[256] == 0) return std::unexpected(std::string("missing end-of-block code"));
        if (!build_huffman(dyn_lit, lengths.data(), nlit) || !build_huffman(dyn_dist, lengths.data() + nlit, ndist))
            return std::unexpected(std::string("invalid literal/length or distance code"));
        lit = &dyn_lit;
        dist = &dyn_dist;
        mode = Mode::Codes;
        return true;
    }

    std::expected<Run, std::string> copy_stored() {
        while (stored_left > 0) {
            if (wpos + kMaxMatch >= kOutCapacity) return Run::Room;
            if (bitcnt >= 8) {
                out[wpos++] = static_cast<std::uint8_t>(take(8));
                --stored_left;
                continue;
            }
            std::size_t n = std::min<std::size_t>({stored_left, in_len - in_pos, kOutCapacity - kMaxMatch - wpos});
            if (n == 0) {
                if (ended) return std::unexpected(std::string("compressed data ended early"));
                return Run::NeedInput;
            }
            std::memcpy(out.data() + wpos, in.data() + in_pos, n);
            wpos += n;
            in_pos += n;
            stored_left -= static_cast<std::uint32_t>(n);
        }
        return Run::BlockEnd;
    }

    std::expected<Run, std::string> decode_codes() {
        for (;;) {
            // The fast loop repeats this test itself, so when it returns false the test fails here
            // too and the careful path below takes over.
            if (in_len - in_pos >= 16 && wpos + kMaxMatch <= kOutCapacity) {
                auto ended_block = decode_codes_fast();
                if (!ended_block) return std::unexpected(ended_block.error());
                if (*ended_block) return Run::BlockEnd;
                continue;
            }
            if (wpos + kMaxMatch > kOutCapacity) return Run::Room;
            // A length and its distance must be decoded together: if input runs short between
            // them, the whole pair is undone and decoded again later, so no half-read match has to
            // be remembered.
            Snapshot start = snapshot();
            int sym = decode(*lit);
            if (sym == -1) return Run::NeedInput;
            if (sym < 0) return std::unexpected(error);
            if (sym < 256) {
                out[wpos++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            if (sym == 256) return Run::BlockEnd;
            sym -= 257;
            if (sym >= 29) return std::unexpected(std::string("invalid literal/length symbol"));
            int got = need(kLengthExtra[sym]);
            if (got == 0) {
                restore(start);
                return Run::NeedInput;
            }
            if (got < 0) return std::unexpected(error);
            std::size_t len = kLengthBase[sym] + take(kLengthExtra[sym]);
            int dsym = decode(*dist);
            if (dsym == -1) {
                restore(start);
                return Run::NeedInput;
            }
            if (dsym < 0) return std::unexpected(error);
            got = need(kDistanceExtra[dsym]);
            if (got == 0) {
                restore(start);
                return Run::NeedInput;
            }
            if (got < 0) return std::unexpected(error);
            std::size_t distance = kDistanceBase[dsym] + take(kDistanceExtra[dsym]);
            // Until step first shifts the buffer, wpos counts all bytes decoded so far. From then
            // on it is at least kWindow, so every distance the tables can give passes.
            if (distance > wpos) return std::unexpected(std::string("distance too far back"));
            copy_match(len, distance);
        }
    }

    void copy_match(std::size_t len, std::size_t distance) {
        std::uint8_t* dst = out.data() + wpos;
        const std::uint8_t* src = dst - distance;
        wpos += len;
        // What is copied repeats with the distance, so the copied stretch can serve as the
        // source again: pieces never overlap and double in length.
        while (len > 0) {
            // Distance 3 and length 10 copy 3, then 6, then 1 byte, because src stays in place
            // while dst advances.
            std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(dst - src));
            std::memcpy(dst, src, n);
            dst += n;
            len -= n;
        }
    }

    // Adds whole bytes until at least 56 bits are there. Needs 8 readable input bytes; the
    // bits above the count then hold the bytes that follow, as a byte-wise refill would.
    void refill_fast() {
        if (bitcnt >= 56) return;
        std::uint64_t word;
        // Relies on a little-endian host, where the first input byte lands in the lowest bits.
        std::memcpy(&word, in.data() + in_pos, sizeof word);
        bitbuf |= word << bitcnt;
        // Counts the whole bytes that fit: with 10 bits held, (63 - 10) >> 3 is 6, and 10 | 56 is
        // 58, the same as 10 + 48.
        in_pos += static_cast<std::size_t>((63 - bitcnt) >> 3);
        bitcnt |= 56;
    }

    int decode_fast(const Huffman& code) {
        // There is no test for running short here, so enough bits must be held already. Codes
        // longer than kFastBits find 0 and go through decode.
        std::uint16_t entry = code.fast[bitbuf & ((1u << kFastBits) - 1)];
        if (entry == 0) return decode(code);
        take(entry >> 9);
        return entry & 0x1FF;
    }

    // The hot loop: while the input holds enough bytes for any symbol (at most 60 bits) and
    // the output has room, no symbol can run short and nothing needs undoing. True at the end
    // of the block.
    std::expected<bool, std::string> decode_codes_fast() {
        // The two refills of one round read at most 15 bytes ahead: the first moves on by 7 at
        // most and the second loads 8.
        while (in_len - in_pos >= 16 && wpos + kMaxMatch <= kOutCapacity) {
            refill_fast();
            int sym = decode_fast(*lit);
            if (sym < 0) return std::unexpected(error);
            if (sym < 256) {
                out[wpos++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            if (sym == 256) return true;
            sym -= 257;
            if (sym >= 29) return std::unexpected(std::string("invalid literal/length symbol"));
            std::size_t len = kLengthBase[sym] + take(kLengthExtra[sym]);
            // A length can use 15 + 16 = 31 of the 56 bits, and the 25 left are too few for the 15
            // + 14 a distance may need.
            refill_fast();
            int dsym = decode_fast(*dist);
            if (dsym < 0) return std::unexpected(error);
            std::size_t distance = kDistanceBase[dsym] + take(kDistanceExtra[dsym]);
            if (distance > wpos) return std::unexpected(std::string("distance too far back"));
            copy_match(len, distance);
        }
        return false;
    }

    // Decodes until the output space is used, more input is needed, or the stream ends.
    std::expected<Run, std::string> decode_some() {
        for (;;) {
            std::expected<Run, std::string> run;
            switch (mode) {
                case Mode::Done: return Run::BlockEnd;
                case Mode::Header: {
                    auto header = read_header();
                    if (!header) return std::unexpected(header.error());
                    if (!*header) return Run::NeedInput;
                    continue;
                }
                case Mode::Stored: run = copy_stored(); break;
                case Mode::Codes: run = decode_codes(); break;
            }
            if (!run) return run;
            if (*run != Run::BlockEnd) return run;
            mode = last_block ? Mode::Done : Mode::Header;
            if (mode == Mode::Done) return Run::BlockEnd;
        }
    }
};

Inflate64::Inflate64() : state_(std::make_unique<State>()) {}
Inflate64::~Inflate64() = default;
Inflate64::Inflate64(Inflate64&&) noexcept = default;
Inflate64& Inflate64::operator=(Inflate64&&) noexcept = default;

std::expected<Inflate64::Progress, std::string> Inflate64::step(std::span<const std::uint8_t> input, bool input_ended,
                                                                std::span<std::uint8_t> output) {
    State& s = *state_;
    Progress progress;
    if (s.in_pos > 0) {
        std::memmove(s.in.data(), s.in.data() + s.in_pos, s.in_len - s.in_pos);
        s.in_len -= s.in_pos;
        s.in_pos = 0;
    }
    // This may be less than was offered when the buffer is nearly full; the caller must offer the
    // rest again.
    progress.consumed = std::min(input.size(), kInCapacity - s.in_len);
    if (progress.consumed > 0) std::memcpy(s.in.data() + s.in_len, input.data(), progress.consumed);
    s.in_len += progress.consumed;
    s.ended = input_ended && progress.consumed == input.size();

    for (;;) {
        std::size_t n = std::min(s.wpos - s.rpos, output.size() - progress.produced);
        if (n > 0) std::memcpy(output.data() + progress.produced, s.out.data() + s.rpos, n);
        s.rpos += n;
        progress.produced += n;
        // Leaving before more is decoded keeps bytes not yet handed out from being lost in the
        // shift below.
        if (s.rpos < s.wpos) break;  // the caller's buffer is full
        if (s.mode == Mode::Done) {
            progress.finished = true;
            break;
        }
        if (s.wpos + kMaxMatch >= kOutCapacity) {
            // Everything decoded has been handed out by now, so only the history must survive.
            // wpos is at least 3 * kWindow, so source and target do not overlap.
            std::memmove(s.out.data(), s.out.data() + s.wpos - kWindow, kWindow);
            s.wpos = s.rpos = kWindow;
        }
        std::size_t before = s.wpos;
        auto run = s.decode_some();
        if (!run) return std::unexpected(run.error());
        // New bytes are handed out in another round even when input is short; only a round that
        // decoded nothing stops here.
        if (*run == Run::NeedInput && s.wpos == before) break;
    }
    return progress;
}

}  // namespace kb::archive
