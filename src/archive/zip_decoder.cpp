/*
 * Decodes the data of one ZIP entry piece by piece, whichever of the supported compression methods
 * it uses. ZipDecoder::create picks an alternative of the State variant by method number and
 * starts its library stream; step then passes the caller's buffers to that alternative. The
 * decoder keeps its state between calls, and each result says how much input was taken and how
 * much output was written. The caller offers input that was not taken again in the next call, and
 * goes on until finished is set.
 */
#include "archive/zip_decoder.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>

#include "archive/inflate64.hpp"
#include "archive/zip_reader.hpp"

namespace kb::archive {

namespace {

using Progress = ZipDecoder::Progress;
using StepResult = std::expected<Progress, std::string>;

// Library streams count in unsigned int; pieces larger than that are taken over in parts.
unsigned int clamp_uint(std::size_t n) { return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX)); }

// The XZ decoder refuses streams whose dictionary needs more memory than this.
constexpr std::uint64_t kXzMemoryLimit = 1ull << 30;

// Copies as much as both sides allow: 10 bytes of input and room for 4 give 4 consumed, 4 produced
// and not finished. Stored data has no end mark, so the end is reached when input_ended is set and
// this call takes all that is left, which may be nothing.
struct StoredDecoder {
    StepResult step(std::span<const std::uint8_t> in, bool ended, std::span<std::uint8_t> out) {
        std::size_t n = std::min(in.size(), out.size());
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n > 0) std::memcpy(out.data(), in.data(), n);
        return Progress{n, n, ended && n == in.size()};
    }
};

struct DeflateDecoder {
    // Kept on the heap because zlib's internal state points back at its z_stream and inflate
    // rejects a stream whose address has changed. Moving the decoder moves only the pointer.
    std::unique_ptr<z_stream> zs;
    bool ready = false;

    DeflateDecoder() : zs(std::make_unique<z_stream>()) {}
    DeflateDecoder(DeflateDecoder&&) noexcept = default;
    ~DeflateDecoder() {
        // A defaulted move copies `ready` but empties `zs`, so both are tested: the moved-from
        // object must not end the stream. `ready` also stays false when inflateInit2 failed.
        if (ready && zs) inflateEnd(zs.get());
    }

    StepResult step(std::span<const std::uint8_t> in, bool, std::span<std::uint8_t> out) {
        unsigned int in_n = clamp_uint(in.size());
        unsigned int out_n = clamp_uint(out.size());
        // zlib's next_in may lack const, depending on how it is built; inflate only reads the
        // input.
        zs->next_in = const_cast<Bytef*>(in.data());
        zs->avail_in = in_n;
        zs->next_out = out.data();
        zs->avail_out = out_n;
        int rc = inflate(zs.get(), Z_NO_FLUSH);
        // The differences are taken from the clamped sizes, since zlib counted down from those and
        // not from the span sizes.
        Progress p{in_n - zs->avail_in, out_n - zs->avail_out, rc == Z_STREAM_END};
        // Z_BUF_ERROR only means that no progress was possible with these buffers, and the stream
        // can go on. Data that is cut short therefore shows as zero progress without finished, and
        // the caller has to notice that.
        if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return p;
        return std::unexpected(std::string(zs->msg ? zs->msg : "corrupt deflate stream"));
    }
};

struct Deflate64Decoder {
    Inflate64 inflater;
    StepResult step(std::span<const std::uint8_t> in, bool ended, std::span<std::uint8_t> out) {
        auto p = inflater.step(in, ended, out);
        if (!p) return std::unexpected(p.error());
        return Progress{p->consumed, p->produced, p->finished};
    }
};

struct Bzip2Decoder {
    // On the heap for the same reason as the z_stream: libbz2 checks that its state still points
    // back at this very bz_stream.
    std::unique_ptr<bz_stream> bz;
    bool ready = false;

    Bzip2Decoder() : bz(std::make_unique<bz_stream>()) {}
    Bzip2Decoder(Bzip2Decoder&&) noexcept = default;
    ~Bzip2Decoder() {
        if (ready && bz) BZ2_bzDecompressEnd(bz.get());
    }

    StepResult step(std::span<const std::uint8_t> in, bool, std::span<std::uint8_t> out) {
        unsigned int in_n = clamp_uint(in.size());
        unsigned int out_n = clamp_uint(out.size());
        bz->next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
        bz->avail_in = in_n;
        bz->next_out = reinterpret_cast<char*>(out.data());
        bz->avail_out = out_n;
        int rc = BZ2_bzDecompress(bz.get());
        Progress p{in_n - bz->avail_in, out_n - bz->avail_out, rc == BZ_STREAM_END};
        // When input runs out, libbz2 returns BZ_OK, so a truncated stream also appears as a step
        // without progress and not as an error.
        if (rc == BZ_OK || rc == BZ_STREAM_END) return p;
        return std::unexpected(std::string("corrupt bzip2 stream (error ") + std::to_string(rc) + ")");
    }
};

std::string lzma_error_text(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR: return "not enough memory for the LZMA decoder";
        case LZMA_MEMLIMIT_ERROR: return "LZMA dictionary exceeds the memory limit";
        case LZMA_FORMAT_ERROR: return "not an XZ stream";
        case LZMA_OPTIONS_ERROR: return "unsupported LZMA options";
        case LZMA_DATA_ERROR: return "corrupt LZMA data";
        case LZMA_BUF_ERROR: return "LZMA data ended early";
        case LZMA_UNSUPPORTED_CHECK: return "unsupported XZ integrity check";
        default: return "LZMA decoder error " + std::to_string(static_cast<int>(rc));
    }
}

// Owns a liblzma stream for both the LZMA and the XZ decoder, which differ only in how they start
// it. `ready` is set by whoever starts it successfully, and only then does the destructor call
// lzma_end.
struct LzmaStream {
    std::unique_ptr<lzma_stream> strm = std::make_unique<lzma_stream>();
    bool ready = false;

    // liblzma requires this initial value before the first call on a stream.
    LzmaStream() { *strm = LZMA_STREAM_INIT; }
    LzmaStream(LzmaStream&&) noexcept = default;
    ~LzmaStream() {
        if (ready && strm) lzma_end(strm.get());
    }

    StepResult code(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
        strm->next_in = in.data();
        // liblzma counts in size_t, so no clamping is needed here.
        strm->avail_in = in.size();
        strm->next_out = out.data();
        strm->avail_out = out.size();
        lzma_ret rc = lzma_code(strm.get(), LZMA_RUN);
        Progress p{in.size() - strm->avail_in, out.size() - strm->avail_out, rc == LZMA_STREAM_END};
        // LZMA_BUF_ERROR comes after repeated calls without progress and is not fatal, so it is
        // passed on as zero progress, as with zlib.
        if (rc == LZMA_OK || rc == LZMA_STREAM_END || rc == LZMA_BUF_ERROR) return p;
        return std::unexpected(lzma_error_text(rc));
    }
};

// Method 14: a 4-byte header (version, then the size of the properties), the 5 bytes of
// properties, then raw LZMA1 data that may or may not end with an end marker.
struct LzmaDecoder {
    LzmaStream stream;
    // The entry's uncompressed size, set by create. It bounds the dictionary and tells the decoder
    // where data without an end marker stops.
    std::uint64_t size = 0;
    std::array<std::uint8_t, 9> header{};
    // Header bytes gathered so far. They are kept across calls because the header may arrive in
    // pieces.
    std::size_t header_len = 0;

    // Runs once all nine header bytes are present, and turns them into a raw decoder.
    StepResult start() {
        // The size is little-endian: bytes 05 00 give 5.
        std::uint16_t props_size = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
        if (props_size != 5) return std::unexpected(std::string("unsupported LZMA properties size"));
        lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
        if (lzma_properties_decode(&filter, nullptr, header.data() + 4, 5) != LZMA_OK)
            return std::unexpected(std::string("invalid LZMA properties"));
        // lzma_properties_decode allocated the options with malloc, as no allocator was given.
        // Copying them into a local lets the block be freed at once, before any later return.
        lzma_options_lzma options = *static_cast<lzma_options_lzma*>(filter.options);
        std::free(filter.options);
        // No match reaches further back than the output so far, so a larger dictionary is never needed.
        options.dict_size = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(options.dict_size, std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN)));
        // The end marker is optional in this method, so it is accepted even though the size is
        // known.
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        // The library takes the size as two 32-bit halves: 0x100000005 becomes low 5 and high 1.
        options.ext_size_low = static_cast<std::uint32_t>(size);
        options.ext_size_high = static_cast<std::uint32_t>(size >> 32);
        // A filter chain must end with an LZMA_VLI_UNKNOWN entry.
        std::array<lzma_filter, 2> filters{lzma_filter{LZMA_FILTER_LZMA1EXT, &options},
                                           lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret rc = lzma_raw_decoder(stream.strm.get(), filters.data());
        if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc));
        stream.ready = true;
        return Progress{};
    }

    StepResult step(std::span<const std::uint8_t> in, bool, std::span<std::uint8_t> out) {
        // Input used up by the header in this call, added to the consumed count at the end. If 3
        // header bytes came earlier and 10 bytes arrive now, 6 complete the header and 4 go to the
        // decoder, so up to 10 are reported.
        std::size_t taken = 0;
        if (!stream.ready) {
            std::size_t want = header_len < 4 ? 4 : 9;
            while (header_len < want && taken < in.size()) {
                header[header_len++] = in[taken++];
                if (header_len == 4) want = 9;
            }
            // The header is still incomplete: the bytes are stored and reported as consumed, and
            // decoding waits for a later call.
            if (header_len < 9) return Progress{taken, 0, false};
            if (auto started = start(); !started) return started;
        }
        auto p = stream.code(in.subspan(taken), out);
        if (p) p->consumed += taken;
        return p;
    }
};

struct XzDecoder {
    LzmaStream stream;
    StepResult step(std::span<const std::uint8_t> in, bool, std::span<std::uint8_t> out) {
        return stream.code(in, out);
    }
};

struct ZstdDecoder {
    ZSTD_DStream* ds = nullptr;
    bool frame_done = false;

    ZstdDecoder() = default;
    // Takes the stream away from the source, so that only one of the two destructors frees it.
    ZstdDecoder(ZstdDecoder&& other) noexcept : ds(std::exchange(other.ds, nullptr)), frame_done(other.frame_done) {}
    ~ZstdDecoder() {
        if (ds) ZSTD_freeDStream(ds);
    }

    StepResult step(std::span<const std::uint8_t> in, bool ended, std::span<std::uint8_t> out) {
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        // After a completed frame, a call without input would start waiting for another frame and
        // clear frame_done. Within a frame, a call without input is still needed, as the library
        // may hold output that did not fit earlier.
        if (!in.empty() || !frame_done) {
            std::size_t rc = ZSTD_decompressStream(ds, &ob, &ib);
            if (ZSTD_isError(rc)) return std::unexpected(std::string(ZSTD_getErrorName(rc)));
            // Zero means that the frame is fully decoded and flushed; any other value asks for
            // more calls.
            frame_done = rc == 0;
        }
        // Frames may follow one another; the stream ends with the entry's data.
        bool finished = frame_done && ended && ib.pos == in.size();
        return Progress{ib.pos, ob.pos, finished};
    }
};

}  // namespace

// Each alternative offers the same step signature, which lets std::visit treat them alike. A new
// State holds a StoredDecoder until create replaces it.
struct ZipDecoder::State {
    std::variant<StoredDecoder, DeflateDecoder, Deflate64Decoder, Bzip2Decoder, LzmaDecoder, XzDecoder, ZstdDecoder>
        decoder;
};

// Must list the same methods as the switch in create, or a method reported as supported would fail
// there.
bool is_supported_zip_method(std::uint16_t method) {
    switch (method) {
        case kZipStored:
        case kZipDeflate:
        case kZipDeflate64:
        case kZipBzip2:
        case kZipLzma:
        case kZipXz:
        case kZipZstd:
            return true;
        default:
            return false;
    }
}

ZipDecoder::ZipDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined where State is complete, because unique_ptr needs the full type to delete it.
ZipDecoder::~ZipDecoder() = default;
ZipDecoder::ZipDecoder(ZipDecoder&&) noexcept = default;
ZipDecoder& ZipDecoder::operator=(ZipDecoder&&) noexcept = default;

std::expected<ZipDecoder, std::string> ZipDecoder::create(std::uint16_t method, std::uint64_t uncompressed_size) {
    auto state = std::make_unique<State>();
    switch (method) {
        case kZipStored: state->decoder.emplace<StoredDecoder>(); break;
        case kZipDeflate: {
            auto& d = state->decoder.emplace<DeflateDecoder>();
            // Negative window bits select raw Deflate without a zlib header or checksum, which is
            // how ZIP stores it.
            if (inflateInit2(d.zs.get(), -MAX_WBITS) != Z_OK) return std::unexpected(std::string("could not start inflate"));
            // Set only after a successful start, so that an early return never ends a stream that
            // was not begun.
            d.ready = true;
            break;
        }
        case kZipDeflate64: state->decoder.emplace<Deflate64Decoder>(); break;
        case kZipBzip2: {
            auto& d = state->decoder.emplace<Bzip2Decoder>();
            if (BZ2_bzDecompressInit(d.bz.get(), 0, 0) != BZ_OK)
                return std::unexpected(std::string("could not start the bzip2 decoder"));
            d.ready = true;
            break;
        }
        // The library stream is not started here: its settings come from the header at the front
        // of the data, so the first steps do it.
        case kZipLzma: state->decoder.emplace<LzmaDecoder>().size = uncompressed_size; break;
        case kZipXz: {
            auto& d = state->decoder.emplace<XzDecoder>();
            // With no flags set, decoding ends after the first XZ stream.
            lzma_ret rc = lzma_stream_decoder(d.stream.strm.get(), kXzMemoryLimit, 0);
            if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc));
            d.stream.ready = true;
            break;
        }
        case kZipZstd: {
            auto& d = state->decoder.emplace<ZstdDecoder>();
            d.ds = ZSTD_createDStream();
            // The pointer is stored before this test, so the decoder's destructor frees it if
            // initialisation fails.
            if (!d.ds || ZSTD_isError(ZSTD_initDStream(d.ds)))
                return std::unexpected(std::string("could not start the Zstandard decoder"));
            break;
        }
        default: return std::unexpected(std::string("Compression method not supported"));
    }
    return ZipDecoder(std::move(state));
}

std::expected<ZipDecoder::Progress, std::string> ZipDecoder::step(std::span<const std::uint8_t> input,
                                                                  bool input_ended, std::span<std::uint8_t> output) {
    // A moved-from ZipDecoder has no state and must not be stepped.
    return std::visit([&](auto& d) { return d.step(input, input_ended, output); }, state_->decoder);
}

}  // namespace kb::archive
