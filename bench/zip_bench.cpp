// Times the ZIP inspection and the extraction into staging on archives that bench/zip_bench.sh
// prepares, so that the script can set them beside unzip and 7-Zip on the same files.
//
//   zip_bench inspect <archive> [runs]             best inspection time
//   zip_bench extract <app data folder> <archive> [runs]   best extraction time and throughput
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/staged_extraction.hpp"
#include "archive/zip_inspection.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int inspect(const std::string& archive, int runs) {
    double best = 1e30;
    std::size_t entries = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto inspection = kb::archive::inspect_zip_archive(archive, std::nullopt);
        best = std::min(best, seconds_since(start));
        if (!inspection) {
            std::fprintf(stderr, "%s\n", inspection.error().c_str());
            return 1;
        }
        entries = inspection->entries.size();
    }
    std::printf("%.4f %zu\n", best, entries);
    return 0;
}

int extract(const std::string& app_data, const std::string& archive, int runs) {
    double best = 1e30;
    std::uint64_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        std::filesystem::remove_all(std::filesystem::path(app_data) / "staging" / "extracted");
        auto start = Clock::now();
        auto extraction = kb::archive::extract_staged_archive(app_data, archive);
        best = std::min(best, seconds_since(start));
        if (!extraction) {
            std::fprintf(stderr, "%s\n", extraction.error().c_str());
            return 1;
        }
        bytes = extraction->total_uncompressed_size;
    }
    std::printf("%.4f %llu\n", best, static_cast<unsigned long long>(bytes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "inspect" && argc >= 3) return inspect(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    if (mode == "extract" && argc >= 4) return extract(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 3);
    std::fprintf(stderr, "usage: zip_bench inspect <archive> [runs] | extract <app data> <archive> [runs]\n");
    return 2;
}
