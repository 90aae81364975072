#pragma once
// The update feed of window tests: a loopback HTTPS server that answers "no update", so a
// window under test never asks the configured feed on the internet.
#include <chrono>
#include <string>

#include "framework/updater.hpp"
#include "support/https_server.hpp"

namespace kb::test {

class LoopbackUpdateFeed {
public:
    LoopbackUpdateFeed() {
        server_.routes().Get(R"(/api/manager/updates/.*)",
                             [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server_.start();
    }

    framework::UpdaterSeam seam() const {
        framework::UpdaterSeam seam;
        seam.endpoints = std::vector<std::string>{
            "https://updates.example.test/api/manager/updates/{{target}}/{{arch}}/{{current_version}}"};
        download::DownloadOptions options;
        options.root_certificates_pem = test_certificates().ca_pem;
        options.connect_to = {server_.connect_to("updates.example.test")};
        options.connect_timeout = std::chrono::milliseconds(5000);
        options.request_timeout = std::chrono::milliseconds(10000);
        seam.download = options;
        return seam;
    }

private:
    TestServer server_;
};

}  // namespace kb::test
