/*
 * Runs signed install requests through process_elevated_request and checks the returned error, the
 * files left in the requests folder and the protected destination. A request comes from the
 * fixture, is placed under its expected name, and is then altered on disk or signed again to reach
 * one particular refusal. A refusal returns an error and leaves no result file, while an expired
 * request returns success and carries its failure inside the result file. The replay test shares
 * one HelperServing over several calls, because that object remembers the answered ids.
 */
#include <gtest/gtest.h>

#include "elevated_helper/helper_fixture.hpp"
#include "elevated_helper/request_processing.hpp"

namespace kb {
namespace {

using test::HelperFixture;
using test::kTestSecret;
using test::kTestSession;

struct Processing : HelperFixture {
    // The base class is built before this member, so requests() can be used here; the folder has
    // to exist by then for value() to yield a directory.
    fs::Dir requests_dir = fs::open_dir_nofollow(requests()).value();

    // Flattens the outcome to "ok" or the error text, so one comparison covers both. HelperServing
    // is new on each call and remembers nothing from the call before, which is why the replay test
    // calls process_elevated_request itself.
    std::string process(const std::filesystem::path& path, const std::string& secret = kTestSecret) {
        // The fixture's program-files folder as the helper's root, on Windows too.
        HelperServing serving;
        serving.protected_roots = [this] { return roots(); };
        auto outcome = process_elevated_request(path, app_data(), requests_dir, kTestSession, secret, serving);
        return outcome ? "ok" : outcome.error();
    }
};

TEST(HelperRequestProcessing, RefusalsBeforeTheClaimTouchNothing) {
    Processing f;
    auto request = f.request({f.operation()});
    const auto path = f.place(request);
    const std::string original = test::read_file(path);

    auto tampered = request;
    // Switching the last character between '0' and '1' gives a different tag of the same length,
    // whatever it ended in.
    tampered.authTag.back() = tampered.authTag.back() == '0' ? '1' : '0';
    test::write_file(path, serialize_elevated_helper_request(tampered).value());
    EXPECT_EQ(f.process(path), "Elevated install request authentication failed.");
    // The right tag with one character too many: comparing only the common length would accept it.
    tampered.authTag = request.authTag + "0";
    test::write_file(path, serialize_elevated_helper_request(tampered).value());
    EXPECT_EQ(f.process(path), "Elevated install request authentication failed.");
    // The tag still fits the old content, so one letter added to a target's file name must be
    // enough to invalidate it.
    auto changed = request;
    changed.operations[0].targets[0].relativeFiles[0] += "x";
    test::write_file(path, serialize_elevated_helper_request(changed).value());
    EXPECT_EQ(f.process(path), "Elevated install request authentication failed.");

    test::write_file(path, original);
    // 63 characters give the error about the secret itself; 64 characters of the wrong value pass
    // that check and fail at the tag.
    EXPECT_EQ(f.process(path, std::string(63, 'a')), "Elevated helper authentication secret is invalid.");
    EXPECT_EQ(f.process(path, std::string(64, 'd')), "Elevated install request authentication failed.");
    test::write_file(path, "{");
    EXPECT_TRUE(f.process(path).starts_with("Elevated install request is malformed: ")) << f.process(path);

    // Another session's request under this session's name is refused before its tag is looked at.
    auto foreign = request;
    foreign.sessionId = "other";
    test::write_file(path, serialize_elevated_helper_request(foreign).value());
    EXPECT_EQ(f.process(path), "Elevated install request belongs to another session.");

    // A signed request under another name.
    test::write_file(path, original);
    // Session prefix and suffix are as expected; only the 64 'e' characters disagree with the id
    // inside the document.
    const auto copy = f.requests() / (kTestSession + "-" + std::string(64, 'e') + ".request.json");
    std::filesystem::copy_file(path, copy);
    EXPECT_EQ(f.process(copy), "Elevated helper request filename does not match its ID.");
    // Removing the file under the proper name changes the answer for the same copy from a mismatch
    // to a resolve error, so the outcome depends on that file too.
    std::filesystem::remove(path);
    EXPECT_TRUE(f.process(copy).starts_with("Could not resolve elevated install request: ")) << f.process(copy);

    // Reached through a link from elsewhere, or lying elsewhere.
    test::write_file(f.root() / "outside" / "x.request.json", original);
    // The link has the right name in the right folder, yet gives the same error as the outside
    // file itself: what counts is where it leads.
    std::filesystem::create_symlink(f.root() / "outside" / "x.request.json", path);
    EXPECT_EQ(f.process(path), "Elevated helper request is outside Kestrelbloom app data.");
    EXPECT_EQ(f.process(f.root() / "outside" / "x.request.json"), "Elevated helper request is outside Kestrelbloom app data.");
    EXPECT_TRUE(f.process(f.requests() / "none.request.json").starts_with("Could not locate elevated install request: "));

    EXPECT_FALSE(std::filesystem::exists(helper_result_path(f.app_data(), kTestSession, request.requestId)));
    EXPECT_TRUE(test::InstallFixture::snapshot(f.protected_destination()).empty());
}

TEST(HelperRequestProcessing, ExpiredRequestIsAnsweredFailed) {
    Processing f;
    auto request = f.request({f.operation()}, std::nullopt, "r-expired");
    // The replay test below takes createdAt + 600 as the end of the window, so 601 seconds back is
    // just past it. The tag must be computed again afterwards, or the request would fail
    // authentication instead of being answered as expired.
    request.createdAt -= 601;
    request.authTag = compute_request_auth_tag(request, kTestSecret).value();
    // "ok" means that an answer was written, not that the install succeeded.
    EXPECT_EQ(f.process(f.place(request)), "ok");
    EXPECT_EQ(test::read_file(helper_result_path(f.app_data(), kTestSession, "r-expired")),
              R"({"schemaVersion":1,"requestId":"r-expired","status":"failed","items":[],"error":"Elevated install request expired."})");
    EXPECT_EQ(test::names_in(f.requests()), std::vector<std::string>{kTestSession + "-r-expired.result.json"});
}

TEST(HelperRequestProcessing, InstallIsClaimedRunAndAnswered) {
    Processing f;
    auto request = f.request({f.operation()});
    const auto path = f.place(request);
    EXPECT_EQ(f.process(path), "ok");
    auto result = parse_elevated_helper_result(test::read_file(helper_result_path(f.app_data(), kTestSession, request.requestId)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "completed");
    ASSERT_EQ(result->items.size(), 1u);
    EXPECT_EQ(result->items[0].format, "VST3");
    EXPECT_EQ(result->error, std::nullopt);
    // Only the result is left, so both the request and its claimed form are gone from the folder.
    EXPECT_EQ(test::names_in(f.requests()), std::vector<std::string>{helper_result_name(kTestSession, request.requestId)});
    // Claimed once: the same path again finds nothing.
    EXPECT_TRUE(f.process(path).starts_with("Could not locate elevated install request: "));
}

// The copy another process kept of an answered request, written back under its name after the
// application cleared the request's files away, is refused before the claim; a new request of
// the same session still runs. The memory lets an id go once its request would have expired.
TEST(HelperRequestProcessing, AnAnsweredRequestWrittenBackIsRefused) {
    Processing f;
    // One object for the whole test: its served_until map carries the answered ids from call to
    // call.
    HelperServing serving;
    auto request = f.request({f.operation()}, std::nullopt, "r-once");
    const auto path = f.place(request);
    // Read before the first run, because processing takes the request file away from this name.
    const std::string captured = test::read_file(path);
    ASSERT_TRUE(process_elevated_request(path, f.app_data(), f.requests_dir, kTestSession, kTestSecret, serving));
    const auto result = helper_result_path(f.app_data(), kTestSession, "r-once");
    ASSERT_TRUE(std::filesystem::exists(result));
    // With the result gone, no file in the requests folder tells of the first run, so the refusal
    // below has to come from served_until.
    std::filesystem::remove(result);
    const auto installed = test::InstallFixture::snapshot(f.protected_destination());

    test::write_file(path, captured);
    auto again = process_elevated_request(path, f.app_data(), f.requests_dir, kTestSession, kTestSecret, serving);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Elevated install request was already answered; a request runs only once.");
    EXPECT_FALSE(std::filesystem::exists(result));
    EXPECT_EQ(test::read_file(path), captured);
    EXPECT_EQ(test::InstallFixture::snapshot(f.protected_destination()), installed);

    // Whether the removal itself succeeds is not looked at; success here only means that the
    // request was answered.
    auto next = f.request({}, HelperRemoval{UninstallRemoval{{"x"}}}, "r-next");
    EXPECT_TRUE(process_elevated_request(f.place(next), f.app_data(), f.requests_dir, kTestSession, kTestSecret, serving));
    // The entries are r-once and r-next; the refused replay added none.
    ASSERT_EQ(serving.served_until.size(), 2u);
    EXPECT_GE(serving.served_until.at("r-once"), request.createdAt + 600);

    // Past its window the id is forgotten; the request itself is then expired anyway.
    serving.served_until.at("r-once") = 1;
    std::filesystem::remove(path);
    std::filesystem::remove(helper_result_path(f.app_data(), kTestSession, "r-next"));
    auto old = request;
    // Signed again with a creation time past the window, the same id now gets the expiry error
    // instead of the "already answered" one, which shows that its entry was dropped.
    old.createdAt -= 601;
    old.authTag = compute_request_auth_tag(old, kTestSecret).value();
    EXPECT_TRUE(process_elevated_request(f.place(old), f.app_data(), f.requests_dir, kTestSession, kTestSecret, serving));
    EXPECT_EQ(parse_elevated_helper_result(test::read_file(result)).value().error, "Elevated install request expired.");
    EXPECT_EQ(test::InstallFixture::snapshot(f.protected_destination()), installed);
}

// A link planted under the result's name is replaced, never written through.
TEST(HelperRequestProcessing, PlantedLinksAreNotFollowed) {
    Processing f;
    auto request = f.request({f.operation()}, std::nullopt, "r-link");
    test::write_file(f.root() / "victim.txt", "keep");
    // The result name with .tmp added gets a link too, so a write through either name would change
    // victim.txt.
    for (const auto& name : {helper_result_name(kTestSession, "r-link"), helper_result_name(kTestSession, "r-link") + ".tmp"})
        std::filesystem::create_symlink(f.root() / "victim.txt", f.requests() / name);
    EXPECT_EQ(f.process(f.place(request)), "ok");
    EXPECT_EQ(test::read_file(f.root() / "victim.txt"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(f.requests() / helper_result_name(kTestSession, "r-link")));
}

TEST(HelperResultStatus, FromTheItems) {
    HelperInstallResultItem verified;
    verified.verification.status = "verified";
    HelperInstallResultItem mismatched;
    mismatched.verification.status = "content-mismatch";
    EXPECT_EQ(make_elevated_helper_result("r", {}, std::nullopt).status, "completed");
    EXPECT_EQ(make_elevated_helper_result("r", {verified}, std::nullopt).status, "completed");
    // One item that is not verified is enough to lower the status of the whole result.
    EXPECT_EQ(make_elevated_helper_result("r", {verified, mismatched}, std::nullopt).status, "needs-attention");
    // An error outweighs a verified item, but the item stays in the result so the reader can still
    // see what was done.
    auto failed = make_elevated_helper_result("r", {verified}, std::string("Broke."));
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.items.size(), 1u);
    EXPECT_EQ(failed.error, "Broke.");
}

}  // namespace
}  // namespace kb
