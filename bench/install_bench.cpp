// Install of an extracted package followed by its verification, as the install commands run it:
// release identity, copy with a flush per file, history record, source receipt, then the
// file-by-file verification.
//
//   install_bench --package=DIR --work=DIR [benchmark flags]
//
// The package is copied into a fresh plug-in folder under --work at every iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "release_install/release_identity.hpp"
#include "release_install/source_receipts.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/install_history.hpp"
#include "transaction/installation_plan.hpp"
#include "verification/installation_verification.hpp"

namespace {

std::filesystem::path g_package;
std::filesystem::path g_work;

std::vector<std::string> package_files() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(g_package))
        if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), g_package).generic_string());
    return files;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InstallAndVerify(benchmark::State& state) {
    const std::vector<std::string> files = package_files();
    const std::filesystem::path app_data = g_work / "app-data";
    const std::filesystem::path destination = g_work / "plugins" / "VST3";
    const std::optional<std::string> plugin_id = state.range(0) ? std::optional<std::string>("bench-synth") : std::nullopt;
    double identity = 0, copy = 0, record = 0, verify = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(destination);
        std::filesystem::remove_all(app_data);
        std::filesystem::create_directories(app_data);
        // Earlier writes and removals must not be flushed on this iteration's time.
        ::sync();
        state.ResumeTiming();

        auto plan = kb::build_installation_plan(g_package, destination, files);
        if (!plan) return state.SkipWithError(plan.error().c_str());
        auto start = std::chrono::steady_clock::now();
        auto digest = kb::begin_release_identity(app_data, *plan, plugin_id);
        if (!digest) return state.SkipWithError(digest.error().c_str());
        identity += seconds_since(start);

        // As the install command runs it: a digest the check did not need is hashed beside the copy.
        start = std::chrono::steady_clock::now();
        kb::InstallOptions options;
        if (digest->unhashed) options.alongside = [&] { return kb::finish_release_identity(*digest); };
        auto run = kb::execute_installation_plan(g_package, *plan, "skip", true, options);
        if (!run) return state.SkipWithError(run.error().c_str());
        copy += seconds_since(start);

        start = std::chrono::steady_clock::now();
        if (auto saved = kb::append_installation_record(app_data, *plan, *run, "skip", plugin_id, std::nullopt); !saved)
            return state.SkipWithError(saved.error().c_str());
        if (auto receipt = kb::record_source_receipt(app_data, run->transaction_id, plugin_id, digest->digest); !receipt)
            return state.SkipWithError(receipt.error().c_str());
        record += seconds_since(start);

        start = std::chrono::steady_clock::now();
        auto verification = kb::verify_installed_files(*plan);
        if (!verification || verification->status != "verified") return state.SkipWithError("verification failed");
        verify += seconds_since(start);
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["identity_s"] = identity / n;
    state.counters["copy_s"] = copy / n;
    state.counters["record_s"] = record / n;
    state.counters["verify_s"] = verify / n;
    state.counters["files"] = static_cast<double>(files.size());
}

// Arg 1: with a catalog plug-in id (release identity digest and receipt); 0: without.
BENCHMARK(BM_InstallAndVerify)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--package=", 10) == 0) g_package = argv[i] + 10;
        else if (std::strncmp(argv[i], "--work=", 7) == 0) g_work = argv[i] + 7;
        else rest.push_back(argv[i]);
    }
    if (g_package.empty() || g_work.empty()) {
        std::cerr << "usage: install_bench --package=DIR --work=DIR [benchmark flags]\n";
        return 2;
    }
    g_package = std::filesystem::canonical(g_package);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
