// Helper of bench/scan_bench.sh: builds seeded plug-in trees and times the real scanner on them.
//
//   scan_bench make-library DIR SEED   large modules, thousands of small ones, bundles
//   scan_bench make-small DIR SEED N   N small plug-in files spread over folders
//   scan_bench scan DIR REPEAT         best wall time of REPEAT scans: "entries bytes seconds"
//   scan_bench peak DIR                scans once, prints the peak resident set in KiB
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "scanner/plugin_scanner.hpp"

namespace {

namespace fs = kb::fs;

// Fills a file with seeded bytes behind a PE header of the given machine.
void write_module(const fs::Path& path, std::uint64_t size, std::uint16_t machine, std::mt19937_64& rng) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 8192 words of 8 bytes make a 64 KiB block, the largest single write.
    std::vector<std::uint64_t> block(8192);
    std::uint64_t written = 0;
    bool header = true;
    while (written < size) {
        // The whole block is drawn even when less is written: a 4096-byte file still takes 8192
        // numbers. The order and block count of earlier files therefore decide the bytes and
        // random sizes of later ones, and changing either changes the tree a seed gives.
        for (auto& word : block) word = rng();
        auto* bytes = reinterpret_cast<unsigned char*>(block.data());
        // Only the first block gets the header. The four bytes at 0x3C hold the little-endian
        // offset 0x80, where the PE signature starts, and the machine follows it low byte first:
        // 0x8664 is stored as 0x64, 0x86. A file needs at least 0x86 bytes to hold all of this;
        // the smallest made here has 2048.
        if (header) {
            bytes[0] = 'M';
            bytes[1] = 'Z';
            bytes[0x3C] = 0x80;
            bytes[0x3D] = bytes[0x3E] = bytes[0x3F] = 0;
            bytes[0x80] = 'P';
            bytes[0x81] = 'E';
            bytes[0x82] = bytes[0x83] = 0;
            bytes[0x84] = static_cast<unsigned char>(machine & 0xFF);
            bytes[0x85] = static_cast<unsigned char>(machine >> 8);
            header = false;
        }
        std::uint64_t chunk = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(chunk));
        written += chunk;
    }
}

// Indexed with the same i % 3 as the extensions, so a loose .dll is x86-64, a .vst3 is x86 and a
// .clap is ARM64.
constexpr std::uint16_t kMachines[] = {0x8664, 0x014C, 0xAA64};
const char* const kFileExtensions[] = {"dll", "vst3", "clap"};

void make_library(const fs::Path& root, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Large single-file modules carry most of the bytes.
    for (int i = 0; i < 6; ++i) {
        // Six files of 128 MiB, 768 MiB together.
        write_module(root / "Large" / ("Big" + std::to_string(i) + "." + kFileExtensions[i % 3]), 128ull << 20,
                     kMachines[i % 3], rng);
    }
    // Thousands of small modules in nested vendor folders.
    for (int i = 0; i < 3000; ++i) {
        // Ranges from 8192 to 65,535 bytes, so each small module fits in one block.
        std::uint64_t size = 8192 + rng() % (56 * 1024);
        // 40 and 7 share no factor, so the pairs give 280 different folders with 10 or 11 modules
        // in each.
        fs::Path folder = root / "Small" / ("Vendor" + std::to_string(i % 40)) / ("Line" + std::to_string(i % 7));
        write_module(folder / ("Small" + std::to_string(i) + "." + kFileExtensions[i % 3]), size, kMachines[i % 3], rng);
    }
    // Bundles with architecture folders, some with two architectures, and resources.
    for (int i = 0; i < 300; ++i) {
        bool clap = i % 4 == 0;
        std::string ext = clap ? "clap" : "vst3";
        std::string name = "Bundle" + std::to_string(i);
        fs::Path bundle = root / "Bundles" / ("Maker" + std::to_string(i % 15)) / (name + "." + ext);
        // From 64 KiB to just under 1 MiB; the x86 and ARM64 copies below get half of it.
        std::uint64_t size = 64 * 1024 + rng() % (960 * 1024);
        write_module(bundle / "Contents" / "x86_64-win" / (name + "." + ext), size, 0x8664, rng);
        // The two conditions are independent, so a bundle whose number is a multiple of 15 holds
        // all three architectures.
        if (i % 3 == 0) write_module(bundle / "Contents" / "x86-win" / (name + "." + ext), size / 2, 0x014C, rng);
        if (i % 5 == 0) write_module(bundle / "Contents" / "arm64-win" / (name + "." + ext), size / 2, 0xAA64, rng);
        // Resources go through write_module too, so they hold seeded bytes behind a header with
        // machine 0; only their names and places are those of resources.
        write_module(bundle / "Contents" / "Resources" / "moduleinfo.json", 2048, 0, rng);
        write_module(bundle / "Contents" / "Resources" / "Presets" / "Init.preset", 4096, 0, rng);
    }
}

void make_small(const fs::Path& root, std::uint64_t seed, int count) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < count; ++i) {
        // Files go round 100 folders: a count of 250 puts three in each of the first 50 and two in
        // each of the rest.
        fs::Path folder = root / ("Folder" + std::to_string(i % 100));
        write_module(folder / ("Tiny" + std::to_string(i) + "." + kFileExtensions[i % 3]), 4096, kMachines[i % 3], rng);
    }
}

int scan(const std::string& folder, int repeat) {
    double best = 1e300;
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    for (int i = 0; i < repeat; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto scanned = kb::scanner::scan_plugin_folder(folder);
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!scanned) {
            std::fprintf(stderr, "%s\n", kb::scanner::describe_scan_error(scanned.error()).c_str());
            return 1;
        }
        // Entries and bytes are replaced on every round, not added up, so they describe the last
        // scan while the time is that of the fastest.
        entries = scanned->size();
        bytes = 0;
        for (const auto& entry : *scanned) bytes += entry.file_size;
        best = std::min(best, seconds);
    }
    std::printf("%zu %llu %.6f\n", entries, static_cast<unsigned long long>(bytes), best);
    return 0;
}

long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the kernel's high-water mark of resident memory, in KiB. strtol starts after
        // the six characters of the label, skips the blanks and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "make-library") {
        make_library(args[1], std::stoull(args[2]));
        return 0;
    }
    if (args.size() == 4 && args[0] == "make-small") {
        make_small(args[1], std::stoull(args[2]), std::stoi(args[3]));
        return 0;
    }
    if (args.size() == 3 && args[0] == "scan") return scan(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "peak") {
        // The mark covers the whole life of the process, so this mode does one scan and nothing
        // heavier before reading it.
        auto scanned = kb::scanner::scan_plugin_folder(args[1]);
        if (!scanned) return 1;
        std::printf("%ld\n", peak_resident_kib());
        return 0;
    }
    std::fprintf(stderr, "usage: scan_bench make-library DIR SEED | make-small DIR SEED N | scan DIR REPEAT | peak DIR\n");
    return 2;
}
