#pragma once
// A real HTTPS (or plain HTTP) server on loopback for tests and benchmarks, in this process.
//
// Its certificate is issued by a test certificate authority that the openssl command line
// generates once per process into a temporary folder (nothing is committed). The certificate
// names packages.example.test, *.example.test, plugins4free.com and *.plugins4free.com; a
// client reaches the server under those names through a connect-to entry (`connect_to`).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kb::test {

struct TestCertificates {
    std::filesystem::path folder;
    std::filesystem::path ca_certificate;  // PEM
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
    std::string ca_pem;
};

// Generated on first use; lives until the process ends.
const TestCertificates& test_certificates();

class TestServer {
public:
    enum class Kind { Https, Http };

    explicit TestServer(Kind kind = Kind::Https);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Register handlers here before start().
    httplib::Server& routes() { return *server_; }
    void start();
    void stop();

    int port() const { return port_; }
    // "host:default-port:127.0.0.1:port", for DownloadOptions::connect_to and curl --connect-to.
    std::string connect_to(std::string_view host) const;

    // Requests seen per path, counted by the handlers that call `count`.
    void count(const std::string& path);
    int requests(const std::string& path);

    // Sleeps up to `duration`, returning early when the server stops.
    void stall(std::chrono::milliseconds duration);
    bool stopping() const { return stopping_; }

private:
    Kind kind_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// A port on loopback where nothing listens (bound, then closed).
int closed_loopback_port();

}  // namespace kb::test
