/*
 * Sets up an in-process httplib server on loopback, with certificates made by the openssl command
 * line when TLS is asked for. The constructor loads them, handlers are registered next, and
 * start() binds a port and listens on a thread of its own. Handlers share the request counts,
 * under a mutex, and the stopping flag with the test's thread.
 */
#include "support/https_server.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

#ifdef _WIN32
#include "platform/fs.hpp"
#endif

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kb::test {

namespace {

void run(const std::filesystem::path& folder, const std::string& command) {
    ProcessOutcome outcome = run_shell(folder, command);
    if (outcome.exit_code != 0) throw std::runtime_error("failed: " + command + "\n" + outcome.out);
}

TestCertificates make_certificates() {
    static TempDir folder;  // removed when the process ends
    TestCertificates certs;
    certs.folder = folder.path();
    certs.ca_certificate = folder / "ca.pem";
    certs.server_certificate = folder / "server.pem";
    certs.server_key = folder / "server.key";
    // These extensions go into the signed certificate through -extfile below. Clients match the
    // host against subjectAltName, so a test using a new host name needs it added here.
    write_file(folder / "server.ext",
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:packages.example.test,DNS:*.example.test,DNS:plugins4free.com,"
               "DNS:*.plugins4free.com\n");
    // -nodes leaves the key unencrypted, so the server can load it without asking for a
    // passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The authority has to come first: the last of the three commands signs the server's request
    // with ca.key and ca.pem.
    run(folder.path(), "openssl req -x509 " + ec +
                    " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kestrelbloom Test CA' "
                    "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run(folder.path(), "openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=packages.example.test'");
    run(folder.path(), "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                "-extfile server.ext");
    certs.ca_pem = read_file(certs.ca_certificate);
    return certs;
}

}  // namespace

const TestCertificates& test_certificates() {
    // Initialisation of a local static is thread-safe, so servers built at the same time share one
    // set of certificates.
    static const TestCertificates certs = make_certificates();
    return certs;
}

TestServer::TestServer(Kind kind) : kind_(kind) {
    if (kind == Kind::Https) {
        const auto& certs = test_certificates();
#ifdef _WIN32
        // The server takes narrow file names, which OpenSSL reads as UTF-8 on Windows.
        server_ = std::make_unique<httplib::SSLServer>(kb::fs::path_to_utf8(certs.server_certificate).value().c_str(),
                                                       kb::fs::path_to_utf8(certs.server_key).value().c_str());
#else
        server_ = std::make_unique<httplib::SSLServer>(certs.server_certificate.c_str(), certs.server_key.c_str());
#endif
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // httplib does not throw for a certificate or key it cannot load; it leaves an invalid server,
    // which is caught here.
    if (!server_->is_valid()) throw std::runtime_error("test server could not be set up");
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(5);
    server_->set_write_timeout(5);
}

TestServer::~TestServer() { stop(); }

// Binding happens on the caller's thread, so port_ is known before anything connects. The wait at
// the end returns only once the server is running, so a stop() right afterwards takes effect.
void TestServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
    // Set before the join, so a handler inside stall() returns early instead of holding up the
    // shutdown. The joinable check lets the destructor follow an explicit stop().
    stopping_ = true;
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string TestServer::connect_to(std::string_view host) const {
    const char* default_port = kind_ == Kind::Https ? "443" : "80";
    return std::string(host) + ":" + default_port + ":127.0.0.1:" + std::to_string(port_);
}

void TestServer::count(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++counts_[path];
}

int TestServer::requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    // find rather than operator[], so asking about a path does not add an entry for it.
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

void TestServer::stall(std::chrono::milliseconds duration) {
    // Slept in slices of 10 ms, so stopping is noticed soon after it begins.
    auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int closed_loopback_port() {
#ifdef _WIN32
    // httplib has started Winsock.
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then tells which one it was.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    return ntohs(address.sin_port);
}

}  // namespace kb::test
