#include "transaction/content_hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "model/errors.hpp"

namespace kb {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Only allocation can fail here, and the program cannot go on without its digest.
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::byte> data) {
    if (!data.empty()) EVP_DigestUpdate(context_, data.data(), data.size());
}

void Sha256::update(std::string_view data) { update(std::as_bytes(std::span(data.data(), data.size()))); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, reinterpret_cast<unsigned char*>(digest.data()), &length);
    return digest;
}

std::string to_hex(std::span<const std::byte> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        auto v = static_cast<unsigned>(b);
        out.push_back(kHex[v >> 4]);
        out.push_back(kHex[v & 15]);
    }
    return out;
}

Result<FileDigest> hash_file_sha256(const fs::Path& path) {
    auto file = fs::open_read(path);
    if (!file) return fail(describe_io_error(file.error()));
    Sha256 hasher;
    FileDigest result;
    std::array<std::byte, 65536> buffer;
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return fail(describe_io_error(n.error()));
        if (*n == 0) break;
        hasher.update(std::span(buffer.data(), *n));
        result.size += *n;
    }
    result.sha256 = hasher.finish();
    return result;
}

Result<bool> files_have_same_content(const fs::Path& a, const fs::Path& b) {
    auto first = hash_file_sha256(a);
    if (!first) return fail(first.error());
    auto second = hash_file_sha256(b);
    if (!second) return fail(second.error());
    return first->size == second->size && first->sha256 == second->sha256;
}

IoResult<void> copy_file_to_new_synced(const fs::Path& source, const fs::Path& destination) {
    auto input = fs::open_read(source);
    if (!input) return io_fail(input.error());
    auto output = fs::create_new(destination);
    if (!output) return io_fail(output.error());

    auto copied = [&]() -> IoResult<void> {
        std::array<std::byte, 8192> buffer;
        for (;;) {
            auto n = input->read(buffer);
            if (!n) return io_fail(n.error());
            if (*n == 0) break;
            if (auto written = output->write_all(std::span(buffer.data(), *n)); !written) return written;
        }
        return output->flush();
    }();
    if (!copied) {
        // The create-new above proves this run made the file; a truncated plug-in binary must not stay.
        output->close();
        (void)fs::remove_file(destination);
        return copied;
    }
    return {};
}

}  // namespace kb
