/*
 * Pins down the texts and small rules that the requesting side and the elevated helper must agree
 * on: JSON documents, ids, file names, the authentication tag, heartbeat age and the secret
 * handover. Most cases serialize a value and compare exact text, or feed hand-written JSON to the
 * parser and look at what it accepts. The tag test joins both directions: it signs a request,
 * rewrites its text, parses it back and signs again. The tests share constant inputs but no
 * changing state, and the writer test works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "elevated_helper/helper_handover.hpp"
#include "elevated_helper/helper_protocol.hpp"
#include "model/helper_documents_json.hpp"
#include "model/json_reader.hpp"
#include "platform/sha256.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

// Sixty-four hex digits, the shape is_helper_secret accepts, so one value serves both the signing
// and the handover tests.
const std::string kSecret(64, 'a');

// authTag starts empty because the tag is computed over the text with that member empty. The
// values carry what JSON text easily damages: backslashes, quotes, a non-ASCII letter and a real
// tab inside a file name.
ElevatedHelperRequest install_request() {
    HelperInstallTarget target{"VST3", "C:\\Users\\Åsa\\staging\\extracted\\pkg", "C:\\Program Files\\Common Files/VST3",
                               {"Synth.vst3/Contents/x86_64-win/Synth.vst3", "read\tme.txt"}};
    HelperInstallOperation operation{"op-1", "vintage-delay", "Vintage Délay \"Pro\"", "skip", {target}};
    return ElevatedHelperRequest{1, "s1", "r1", 1700000000, "", {operation}, std::nullopt};
}

// Compares whole texts, so a change in member order or spacing fails here even if the parser would
// still read the result. The tag hashes these bytes, so another layout would give the same request
// another tag.
TEST(HelperDocuments, GoldenBytesOfEveryDocument) {
    const std::string install =
        R"({"schemaVersion":1,"sessionId":"s1","requestId":"r1","createdAt":1700000000,"authTag":"","operations":)"
        R"([{"operationId":"op-1","pluginId":"vintage-delay","pluginName":"Vintage Délay \"Pro\"","conflictPolicy":"skip",)"
        R"("targets":[{"format":"VST3","sourceRoot":"C:\\Users\\Åsa\\staging\\extracted\\pkg",)"
        R"("destinationRoot":"C:\\Program Files\\Common Files/VST3",)"
        R"("relativeFiles":["Synth.vst3/Contents/x86_64-win/Synth.vst3","read\tme.txt"]}]}]})";
    EXPECT_EQ(serialize_elevated_helper_request(install_request()).value(), install);

    ElevatedHelperRequest removal{1, "s1", "r2", 5, "tag", {}, HelperRemoval{UndoRemoval{"ab", "cd"}}};
    EXPECT_EQ(serialize_elevated_helper_request(removal).value(),
              R"({"schemaVersion":1,"sessionId":"s1","requestId":"r2","createdAt":5,"authTag":"tag","operations":[],)"
              R"("removal":{"kind":"undo","transactionId":"ab","restoreSha256":"cd"}})");
    removal.removal = HelperRemoval{FolderChangeRemoval{"p"}};
    // Comparing the end is enough for this kind and the next, because the members before removal
    // are unchanged from the undo case.
    EXPECT_TRUE(serialize_elevated_helper_request(removal).value().ends_with(R"("removal":{"kind":"folderChange","planId":"p"}})"));
    removal.removal = HelperRemoval{UninstallRemoval{{"a/b"}}};
    EXPECT_TRUE(serialize_elevated_helper_request(removal).value().ends_with(R"("removal":{"kind":"uninstall","paths":["a/b"]}})"));

    HelperInstallResultItem item{"op-1", "vintage-delay", "VST3",
                                 InstallExecution{"t1", {"a"}, {}, {}, "completed"},
                                 InstallationVerification{{VerificationItem{"a", true, 3, std::string("ff"), true}}, 0, 0, "verified"}};
    // An absent error is written as null, whereas an absent removal leaves its member out of the
    // request text.
    EXPECT_EQ(serialize_elevated_helper_result(ElevatedHelperResult{1, "r1", "completed", {item}, std::nullopt}).value(),
              R"({"schemaVersion":1,"requestId":"r1","status":"completed","items":[{"operationId":"op-1","pluginId":"vintage-delay",)"
              R"("format":"VST3","execution":{"transaction_id":"t1","copied":["a"],"skipped":[],"backed_up":[],"status":"completed"},)"
              R"("verification":{"items":[{"relative_path":"a","exists":true,"size":3,"sha256":"ff","matches_source":true}],)"
              R"("missing_count":0,"mismatched_count":0,"status":"verified"}}],"error":null})");
    EXPECT_EQ(serialize_elevated_helper_result(ElevatedHelperResult{1, "r1", "failed", {}, "Nope."}).value(),
              R"({"schemaVersion":1,"requestId":"r1","status":"failed","items":[],"error":"Nope."})");
    EXPECT_EQ(serialize_elevated_request_ticket(ElevatedRequestTicket{"s1", "r1"}), R"({"sessionId":"s1","requestId":"r1"})");
}

TEST(HelperDocuments, StringEscapes) {
    auto request = install_request();
    request.operations[0].pluginName = std::string("a\x01\x1f\x7f/\b\f\n\r\\", 10);
    const auto text = serialize_elevated_helper_request(request).value();
    EXPECT_NE(text.find(R"("pluginName":"a\u0001\u001f)" "\x7f" R"(/\b\f\n\r\\")"), std::string::npos) << text;
}

TEST(HelperDocuments, StrictReading) {
    auto read = [](std::string_view text) { return parse_elevated_helper_request(text); };
    // Leaves the object open, so a case can append its own members and the closing brace.
    const std::string head = R"({"schemaVersion":1,"sessionId":"s","requestId":"r","createdAt":1,"authTag":"t","operations":[])";
    // kind comes after the fields whose meaning depends on it, so the reader cannot count on
    // meeting it first.
    auto kind_last = read(head + R"(,"removal":{"transactionId":"x","restoreSha256":"y","kind":"undo"}})");
    ASSERT_TRUE(kind_last) << kind_last.error().message;
    EXPECT_EQ(kind_last->removal, HelperRemoval(UndoRemoval{"x", "y"}));
    EXPECT_EQ(read(head + R"(,"removal":null})").value().removal, std::nullopt);
    EXPECT_EQ(read(head + R"(,"unknown":[1,{"a":2}]})").value().sessionId, "s");
    EXPECT_FALSE(read(head + R"(,"removal":{"kind":"erase","paths":[]}})"));
    EXPECT_FALSE(read(head + R"(,"removal":{"paths":[]}})"));
    // Trailing text, a repeated member and a missing operations list each fail the whole parse. So
    // does 256, the first number that does not fit in eight bits, rather than wrapping round to 0.
    EXPECT_FALSE(read(head + "} x"));
    EXPECT_FALSE(read(head + R"(,"sessionId":"t"})"));
    EXPECT_FALSE(read(R"({"schemaVersion":256,"sessionId":"s","requestId":"r","createdAt":1,"authTag":"t","operations":[]})"));
    EXPECT_FALSE(read(R"({"schemaVersion":1,"sessionId":"s","requestId":"r","createdAt":1,"authTag":"t"})"));

    auto result = parse_elevated_helper_result(R"({"schemaVersion":1,"requestId":"r","status":"completed","items":[]})");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, std::nullopt);
    EXPECT_FALSE(parse_elevated_helper_result(R"({"schemaVersion":256,"requestId":"r","status":"completed","items":[]})"));
}

TEST(HelperAuthTag, CoversTheReencodedDocument) {
    auto request = install_request();
    const std::string unsigned_text = serialize_elevated_helper_request(request).value();
    const std::string tag = compute_request_auth_tag(request, kSecret).value();
    // Fixes the formula: secret, request text with an empty authTag, secret again, hashed as one
    // string. Signer and verifier must build exactly these bytes.
    EXPECT_EQ(tag, sha256_hex(kSecret + unsigned_text + kSecret));

    // A signed file re-indented by hand, with a member the reader does not know, verifies alike.
    request.authTag = tag;
    std::string indented = serialize_elevated_helper_request(request).value();
    indented.insert(1, "\n  \"note\": {\"x\": [1, 2]},\n  ");
    // Breaks the line after a comma that precedes a quote. With the comma at 10, the four new
    // characters fill 11 to 14 and the search resumes at 13, so it cannot match the same comma
    // twice.
    for (std::size_t at = 0; (at = indented.find(",\"", at)) != std::string::npos; at += 3) indented.insert(at + 1, "\n   ");
    auto parsed = parse_elevated_helper_request(indented);
    ASSERT_TRUE(parsed) << json_error_to_text(parsed.error());
    // parsed now holds the tag in authTag, yet the result equals the one made while that member
    // was empty, so the stored tag does not enter the computation.
    EXPECT_EQ(compute_request_auth_tag(*parsed, kSecret).value(), tag);

    auto changed = *parsed;
    changed.operations[0].targets[0].relativeFiles[1] = "read\tmf.txt";
    EXPECT_NE(compute_request_auth_tag(changed, kSecret).value(), tag);
    EXPECT_NE(compute_request_auth_tag(*parsed, std::string(64, 'b')).value(), tag);

    EXPECT_TRUE(auth_tags_equal(tag, tag));
    EXPECT_FALSE(auth_tags_equal(tag, tag + "0"));
    std::string one_off = tag;
    // Turns 0 into 1 and anything else into 0, so the digit is sure to differ. It is the last of
    // 64, which a comparison of a shorter prefix would miss.
    one_off[63] = one_off[63] == '0' ? '1' : '0';
    EXPECT_FALSE(auth_tags_equal(tag, one_off));
}

TEST(HelperIds, Syntax) {
    // An id has 1 to 64 characters, lowercase letters, digits or hyphens, and does not begin with
    // a hyphen. Ids become parts of file names, where a slash would point into another folder.
    const struct {
        std::string text;
        bool ok;
    } ids[] = {{"a", true},
               {"0-a", true},
               {std::string(64, 'f'), true},
               {std::string(65, 'f'), false},
               {"", false},
               {"-a", false},
               {"aB", false},
               {"a_b", false},
               {"a/b", false}};
    for (const auto& c : ids) EXPECT_EQ(is_helper_id(c.text), c.ok) << c.text;
    EXPECT_TRUE(is_helper_secret(std::string(64, 'F')));
    EXPECT_TRUE(is_helper_secret(std::string(32, 'a') + std::string(32, '9')));
    EXPECT_FALSE(is_helper_secret(std::string(63, 'a')));
    EXPECT_FALSE(is_helper_secret(std::string(65, 'a')));
    EXPECT_FALSE(is_helper_secret(std::string(63, 'a') + "g"));

    EXPECT_EQ(make_helper_session_id().size(), 32u);
    EXPECT_TRUE(is_helper_secret(make_helper_secret()));
    EXPECT_EQ(helper_rejected_name("s-r.request.json"), "s-r.request.rejected");
    EXPECT_EQ(helper_request_path("/d", "s", "r"), fs::Path("/d/elevation-requests/s-r.request.json"));
    EXPECT_EQ(helper_heartbeat_path("/d", "s"), fs::Path("/d/elevation-requests/s.heartbeat"));
}

// The id cannot be a plain digest of the operations, since the same list gives two ids. At 64
// characters it just fits the limit of is_helper_id.
TEST(HelperIds, TwoEqualRequestsGetDifferentIds) {
    auto operations = install_request().operations;
    auto first = make_helper_request_id(operations).value();
    auto second = make_helper_request_id(operations).value();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
}

// The present is passed in, so the edges need no waiting: 3000 ms old is still fresh, 3001 ms is
// not, and a time even 1 ms ahead is refused.
TEST(HelperHeartbeat, FreshnessByAge) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    EXPECT_TRUE(heartbeat_time_is_fresh(now, now));
    EXPECT_TRUE(heartbeat_time_is_fresh(now - 3s, now));
    EXPECT_FALSE(heartbeat_time_is_fresh(now - 3001ms, now));
    EXPECT_FALSE(heartbeat_time_is_fresh(now + 1ms, now));
}

TEST(HelperAtomicWriter, WritesThroughItsTemporaryName) {
    test::TempDir dir;
    EXPECT_EQ(write_elevated_helper_request("s-r.request.json", install_request()).error(), "Helper file path is incomplete.");
    const auto target = dir / "deep" / "s-r.request.json";
    ASSERT_TRUE(write_elevated_helper_request(target, install_request()));
    EXPECT_EQ(test::read_file(target), serialize_elevated_helper_request(install_request()).value());
    // The listing holds the final name alone: the missing folder was created and no temporary name
    // is left after a successful write.
    EXPECT_EQ(test::names_in(dir / "deep"), std::vector<std::string>{"s-r.request.json"});

    // The folder cannot be made where a file stands: the system's text alone.
    test::write_file(dir / "file", "x");
    auto blocked = write_elevated_helper_result(dir / "file" / "x.result.json", ElevatedHelperResult{});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), test::os_error_text(EEXIST, 183));
}

TEST(HelperHandover, RoundTripKeepsOnlyItsValues) {
    HelperHandover handover{kSecret, {{"APPDATA", "/home/u/.local/share"}, {"ProgramFiles", "/pf"}}};
    auto decoded = decode_helper_handover(encode_helper_handover(handover));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->secret, kSecret);
    EXPECT_EQ(decoded->environment, handover.environment);
    // Empty text and an object without a secret both fail to decode, so a caller gets an error and
    // not a handover with a blank secret.
    EXPECT_FALSE(decode_helper_handover(""));
    EXPECT_FALSE(decode_helper_handover(R"({"environment":{}})"));
}

}  // namespace
}  // namespace kb
