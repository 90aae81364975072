// A move-managed folder change of 1 GiB in 2,000 managed files (20 plug-ins of 100 files, each
// backed by its restore package), against `cp -r` + `sync -f` + `openssl dgst -sha256` of the
// same files, measured in one run. Prints both times and the ratio.
//
//   folder_move_bench [work folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "support/move_fixture.hpp"
#include "transaction/hash_memo.hpp"
#include "transaction/mutation_lock.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const std::string& command) { return std::system(command.c_str()); }

// With KB_BENCH_PERF_CONTROL naming the control FIFO of `perf record -D -1 --control fifo:...`,
// the profile covers the apply alone.
void tell_perf(const char* command) {
    const char* control = std::getenv("KB_BENCH_PERF_CONTROL");
    if (!control) return;
    if (std::FILE* fifo = std::fopen(control, "w")) {
        std::fputs(command, fifo);
        std::fclose(fifo);
    }
}

}  // namespace

int main() {
    constexpr std::size_t kPlugins = 20;
    constexpr std::size_t kFilesEach = 100;
    constexpr std::size_t kFileSize = (std::size_t{1} << 30) / (kPlugins * kFilesEach);
    kb::test::MoveFixture fx;
    std::printf("Making %zu managed files of %zu bytes in %s\n", kPlugins * kFilesEach, kFileSize, fx.old_folder().c_str());
    for (std::size_t i = 0; i < kPlugins; ++i) kb::test::add_bulk_install(fx, "bulk-" + std::to_string(i), kFilesEach, kFileSize);
    run("sync");

    // Baseline: the same bytes copied, flushed and hashed by the standard tools, page cache warm.
    stdfs::path copy = fx.root() / "cp-copy";
    std::string old_folder = fx.old_folder().string();
    run("find '" + old_folder + "' -type f -print0 | xargs -0 cat > /dev/null");
    auto t0 = Clock::now();
    run("cp -r '" + old_folder + "' '" + copy.string() + "' && sync -f '" + copy.string() + "'");
    double cp_s = seconds_since(t0);
    auto t1 = Clock::now();
    run("find '" + copy.string() + "' -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null");
    double dgst_s = seconds_since(t1);
    stdfs::remove_all(copy);
    run("sync");

    auto lock = kb::acquire_plugin_mutation_lock(fx.app_data());
    if (!lock) return std::fprintf(stderr, "%s\n", lock.error().c_str()), 1;
    auto plan = kb::folder_change::preview_and_save_folder_change(fx.app_data(), "vst3-main", fx.new_folder().string(),
                                                                  kb::folder_change::FolderChangeRights{true});
    if (!plan || !plan->can_move) return std::fprintf(stderr, "preview: %s\n", plan ? plan->blockers.front().c_str() : plan.error().c_str()), 1;
    // The apply's first step on its own: the fresh preview it checks the plan against, with the
    // restore-package checks; the run's memo then lets the preview's hashing reuse what those read.
    double fresh_s = 0;
    {
        kb::HashMemo memo;
        auto start = Clock::now();
        auto fresh = kb::folder_change::build_folder_change_preview(fx.app_data(), "vst3-main", fx.new_folder().string(), &memo);
        fresh_s = seconds_since(start);
        if (!fresh) return std::fprintf(stderr, "fresh preview: %s\n", fresh.error().c_str()), 1;
    }
    run("find '" + old_folder + "' -type f -print0 | xargs -0 cat > /dev/null");
    tell_perf("enable\n");
    auto t2 = Clock::now();
    auto applied = kb::folder_change::apply_folder_change_plan(fx.app_data(), plan->plan_id, "move-managed", true,
                                                               kb::folder_change::FolderChangeRights{true});
    double apply_s = seconds_since(t2);
    tell_perf("disable\n");
    if (!applied) return std::fprintf(stderr, "apply: %s\n", applied.error().c_str()), 1;

    double baseline = cp_s + dgst_s;
    std::printf("\ncp -r + sync -f                %8.3f s\n", cp_s);
    std::printf("openssl dgst -sha256           %8.3f s\n", dgst_s);
    std::printf("baseline                       %8.3f s\n", baseline);
    std::printf("move-managed apply (%llu files) %8.3f s   ratio %.2fx\n",
                static_cast<unsigned long long>(applied->moved_files), apply_s, apply_s / baseline);
    std::printf("  of which a fresh preview      %8.3f s   (measured apart, before the apply)\n", fresh_s);
    std::printf("goal: within 1.50x of the baseline\n");
    return 0;
}
