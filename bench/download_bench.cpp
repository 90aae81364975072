// Downloads one large body from the loopback HTTPS server with download_package and with
// `curl -o`, and prints both throughputs and their ratio. Usage: download_bench [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/package_download.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The count is in decimal megabytes, so the default of 500 makes a body of 500,000,000 bytes.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    const std::size_t size = megabytes * 1000 * 1000;
    // Static storage lets the inner provider lambda use the block without capturing it, and one
    // MiB in memory serves a body of any length.
    static const std::string block(1 << 20, 'k');

    kb::test::TestServer server;
    server.routes().Get(R"(/bench/.*)", [size](const httplib::Request&, httplib::Response& res) {
        // The server calls the provider again until the whole body is sent, passing the length
        // still to go. For 500,000,000 bytes that is 476 full blocks and a last write of 877,824
        // bytes, which the min cuts to size.
        res.set_content_provider(size, "application/octet-stream",
                                 [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(block.data(), std::min(length, block.size()));
                                 });
    });
    server.start();
    const std::string connect_to = server.connect_to("packages.example.test");
    const auto& certs = kb::test::test_certificates();
    kb::test::TempDir work;

    kb::download::DownloadOptions options;
    options.root_certificates_pem = certs.ca_pem;
    options.connect_to = {connect_to};
    options.request_timeout = std::chrono::minutes(10);

    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 2; ++round) {
        // A new URL each time, so the recent-download cache never answers.
        std::string url = "https://packages.example.test/bench/package-" + std::to_string(round) + ".bin";
        auto start = Clock::now();
        auto staged = kb::download::download_package_core(work.path(), url, std::nullopt, options);
        // Read before the checks and the removal below, so neither counts towards the download.
        double ours_s = seconds_since(start);
        if (!staged || staged->size != size) {
            std::fprintf(stderr, "download failed: %s\n", staged ? "wrong size" : staged.error().c_str());
            return 1;
        }
        std::filesystem::remove(staged->staged_path);

        // The same CA file and connect-to mapping as above send curl to the same server. With
        // --fail an HTTP error status becomes a non-zero exit, which stops the benchmark.
        std::string command = "curl -sS --fail -o '" + (work.path() / "curl.bin").string() + "' --cacert '" +
                              certs.ca_certificate.string() + "' --connect-to " + connect_to + " '" + url + "'";
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        // This time includes starting the shell and the curl process.
        double curl_s = seconds_since(start);
        std::filesystem::remove(work.path() / "curl.bin");
        // Each side keeps its own fastest round, so the two figures may come from different
        // rounds.
        ours = std::min(ours, ours_s);
        theirs = std::min(theirs, curl_s);
    }
    double mb = static_cast<double>(size) / 1e6;
    std::printf("body: %zu MB over loopback HTTPS (best of 2)\n", megabytes);
    std::printf("download_package (SHA-256 + staging file): %8.1f MB/s  (%.2f s)\n", mb / ours, ours);
    std::printf("curl -o                                  : %8.1f MB/s  (%.2f s)\n", mb / theirs, theirs);
    // Both sides move the same bytes, so the inverted times give the throughput ratio: 2.0 s
    // against curl's 1.9 s prints 0.95.
    std::printf("ratio ours/curl: %.2f (goal >= 0.90)\n", theirs / ours);
    return 0;
}
