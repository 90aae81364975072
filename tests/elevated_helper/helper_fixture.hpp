/*
 * Builds what a test hands to a helper, step by step: operation() describes an install of the
 * staged package into the protected folder, request() wraps operations or a removal and signs
 * them, and place() writes the signed request where a helper looks for it. The paths come from the
 * base fixture's temporary folders, so a request is useful only while its fixture lives. The
 * secret and session id are shared constants, so a test can give a helper process the same secret
 * that signed its requests.
 */
#pragma once
// An app-data folder with an extracted package in private staging, a program-files folder as
// the protected root, and signed requests for them.
#include <cstdlib>
#include <optional>
#include <string>

#include "elevated_helper/helper_protocol.hpp"
#include "model/helper_documents_json.hpp"
#include "platform/system.hpp"
#include "support/helper_roots.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kb::test {

inline const std::string kTestSecret = std::string(32, 'c') + std::string(32, '7');
inline const std::string kTestSession = "5e55104";

class HelperFixture : public InstallFixture {
public:
    HelperFixture()
        : InstallFixture({{"Synth.vst3/Contents/x86_64-win/Synth.vst3", "synth bytes"}, {"Synth.vst3/desc.txt", "hello"}}),
          program_files_("ProgramFiles", text_of(root() / "Program Files")),
          program_files_x86_("ProgramFiles(x86)", std::nullopt),
          helper_root_(root() / "Program Files") {
        // Has to exist before roots() is called, because canonical() throws for a missing path.
        std::filesystem::create_directories(root() / "Program Files");
        std::filesystem::create_directories(app_data() / "elevation-requests");
    }

    // The helper's protected roots: the fixture's program-files folder.
    std::vector<fs::Path> roots() const { return {std::filesystem::canonical(root() / "Program Files")}; }

    // Only names the folder: the constructor creates "Program Files" and nothing below it.
    std::filesystem::path protected_destination() const { return root() / "Program Files" / "Common Files" / "VST3"; }
    std::filesystem::path requests() const { return app_data() / "elevation-requests"; }

    HelperInstallOperation operation(std::string id = "op-1", std::string plugin = "vintage-delay") const {
        return HelperInstallOperation{id, plugin, "Vintage Delay", "skip",
                                      {HelperInstallTarget{"VST3", text_of(package()), text_of(protected_destination()),
                                                           package_files()}}};
    }

    ElevatedHelperRequest request(std::vector<HelperInstallOperation> operations,
                                  std::optional<HelperRemoval> removal = std::nullopt, std::string request_id = "") const {
        // An id is derived only when the caller gives none, and before operations is moved into
        // the request below.
        if (request_id.empty()) request_id = make_helper_request_id(operations).value();
        ElevatedHelperRequest request{1, kTestSession, request_id, sys::unix_time_seconds().value(), "", std::move(operations),
                                      std::move(removal)};
        // Signed last, when the other fields hold their final values and authTag is still empty.
        request.authTag = compute_request_auth_tag(request, kTestSecret).value();
        return request;
    }

    // Writes the request under the name its ids dictate; returns that path.
    std::filesystem::path place(const ElevatedHelperRequest& request) const {
        auto path = helper_request_path(app_data(), request.sessionId, request.requestId);
        write_file(path, serialize_elevated_helper_request(request).value());
        return path;
    }

private:
    ScopedEnv program_files_;
    ScopedEnv program_files_x86_;
    ScopedHelperRoot helper_root_;
};

}  // namespace kb::test
