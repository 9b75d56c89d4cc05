/*
 * Runs WinHttpPost and WinHttpDownload against a local test gateway and looks at an exchange from
 * three sides: the response returned, the request the server saw and the cgi_monitor event
 * reported. A request may be tried again, and after a failed direct send it may go through the
 * proxy of the user settings, before http_code and error_code are final. When no server answer
 * arrives, http_code is 404, so that status does not tell a missing file from a failed connection.
 * RegexMatchAll, which picks values out of text, is tested without the network.
 */
#include "base/winhttp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/winhttp_error.h"
#include "support/gateway/raw_request_capture.h"
#include "support/gateway/recording_report_sink.h"
#include "support/gateway/test_gateway.h"
#include "support/gateway/tls_cases.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using testing::HasSubstr;
using testing_support::CertificateKind;
using testing_support::GatewayReply;
using testing_support::ScopedRecordingSink;
using testing_support::TempMachine;
using testing_support::TestGateway;

// Member order matters: gateway_ takes its folder from machine_, so machine_ has to be built first
// and destroyed last. The constructor body runs once all members exist and writes an empty proxy
// section, so a test has no proxy unless it calls WriteFacts itself.
class WinHttpClientTest : public ::testing::Test {
 protected:
  WinHttpClientTest() { WriteFacts(nlohmann::json::object()); }

  // machine.json with the gateway trusted and these Internet proxy settings.
  void WriteFacts(const nlohmann::json& proxy) {
    // Starts from the default facts on each call, so a new proxy section replaces the former one
    // and nothing adds up.
    nlohmann::json facts = gateway_.AddToMachine(TempMachine::DefaultFacts());
    facts["proxy"] = proxy;
    machine_.WriteMachineJson(facts);
  }

  std::filesystem::path Native(const std::wstring& path) {
    return platform::ToNative(path).value();
  }

  TempMachine machine_;
  TestGateway gateway_{{.folder = machine_.scratch()}};
  ScopedRecordingSink sink_;
};

TEST_F(WinHttpClientTest, PostSendsItsHeadersAndReturnsTheDecodedAnswer) {
  gateway_.Handle("/api", testing_support::Always(
                              GatewayReply::Ok("{\"name\":\"\xE4\xB8\xAD\"}", "application/json")));
  const HttpResponse response = WinHttpPost(gateway_.Url("/api"), "{\"k\":1}", "text/plain");

  EXPECT_EQ(response.http_code, 200);
  EXPECT_EQ(response.error_code, 0);
  EXPECT_EQ(response.body, "{\"name\":\"\xE4\xB8\xAD\"}");
  EXPECT_THAT(response.header, HasSubstr("HTTP/1.1 200"));
  // 14 counts bytes: eleven ASCII characters and the three UTF-8 bytes of one Chinese character.
  EXPECT_THAT(response.header, HasSubstr("Content-Length: 14\r\n"));

  const auto requests = gateway_.Requests("/api");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"k\":1}");
  EXPECT_EQ(requests[0].Header("Content-Length"), "7");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].Header("Vuv-Access-Businessid"), "pc_wmx");
  EXPECT_TRUE(requests[0].FromFallbackClient());

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.size(), 4u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Post");
}

// The request head byte for byte: the empty Content-Type line is sent, and no header twice.
TEST_F(WinHttpClientTest, PostHeadHoldsEachHeaderOnceAndTheEmptyContentType) {
  testing_support::RawRequestCapture capture;
  for (const std::string body : {"", "{\"k\":1}"}) {
    EXPECT_EQ(WinHttpPost(capture.Url("/api"), body, "").http_code, 200);
  }
  const auto heads = capture.Heads();
  ASSERT_EQ(heads.size(), 2u);
  const char* const lengths[] = {"Content-Length: 0", "Content-Length: 7"};
  for (size_t i = 0; i < heads.size(); ++i) {
    const auto lines = testing_support::HeadLines(heads[i]);
    EXPECT_EQ(lines.at(0), "POST /api HTTP/1.1");
    // Contains compares whole lines, so this one must end right after the space.
    EXPECT_THAT(lines, testing::Contains("Content-Type: ").Times(1)) << heads[i];
    EXPECT_THAT(lines, testing::Contains(lengths[i]).Times(1)) << heads[i];
    // Catches a second Content-Length with another value, which the exact match above would miss.
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith("Content-Length:")).Times(1))
        << heads[i];
    EXPECT_THAT(lines, testing::Contains("Vuv-Access-Businessid: pc_wmx").Times(1)) << heads[i];
    EXPECT_THAT(lines, testing::Contains("User-Agent: tolvane_install").Times(1)) << heads[i];
  }
}

TEST_F(WinHttpClientTest, AnswerTextIsDecodedByItsCharsetAndEndsAtANul) {
  gateway_.Handle("/gbk", testing_support::Always(
                              GatewayReply::Ok("\xD6\xD0\xCE\xC4", "text/plain; charset=GBK")));
  gateway_.Handle(
      "/nul", testing_support::Always(GatewayReply::Ok(std::string("ab\0cd", 5), "text/plain")));
  EXPECT_EQ(WinHttpPost(gateway_.Url("/gbk"), "", "").body, "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(WinHttpPost(gateway_.Url("/nul"), "", "").body, "ab");
}

TEST_F(WinHttpClientTest, DownloadWritesEveryAnswerIntoTheFile) {
  // 2097169 bytes, an odd number, so reads with an even buffer size end with a partial one.
  const std::string big(2 * 1024 * 1024 + 17, '\x5A');
  gateway_.Handle("/big",
                  testing_support::Always(GatewayReply::Ok(big, "application/octet-stream")));
  gateway_.Handle("/missing", testing_support::Always(GatewayReply::Status(404, "no such file")));
  gateway_.Handle("/empty",
                  testing_support::Always(GatewayReply::Ok("", "application/octet-stream")));
  // Longer than the new, empty answer, so old bytes would remain if the download did not truncate
  // the file.
  testing_support::WriteFile(Native(L"C:\\empty.bin"), "stale content of an older download");

  std::vector<double> progress;
  const HttpResponse ok = WinHttpDownload(gateway_.Url("/big"), L"C:\\big.bin",
                                          [&](double p) { progress.push_back(p); });
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(testing_support::ReadFile(Native(L"C:\\big.bin")), big);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);

  // The body of a 404 lands in the file too, so a caller must check http_code before using the
  // file.
  const HttpResponse missing = WinHttpDownload(gateway_.Url("/missing"), L"C:\\missing.bin");
  EXPECT_EQ(missing.http_code, 404);
  EXPECT_EQ(testing_support::ReadFile(Native(L"C:\\missing.bin")), "no such file");

  const HttpResponse empty = WinHttpDownload(gateway_.Url("/empty"), L"C:\\empty.bin");
  EXPECT_EQ(empty.http_code, 200);
  EXPECT_EQ(empty.error_code, 0);
  EXPECT_TRUE(std::filesystem::exists(Native(L"C:\\empty.bin")));
  EXPECT_EQ(testing_support::ReadFile(Native(L"C:\\empty.bin")), "");

  // The server answered, so http_code stays 200; only error_code shows that the file could not be
  // written.
  const HttpResponse unwritable = WinHttpDownload(gateway_.Url("/big"), L"C:\\no\\folder\\f.bin");
  EXPECT_EQ(unwritable.http_code, 200);
  EXPECT_NE(unwritable.error_code, 0);

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[1].params.at("cgi_request_body"), "null");
  EXPECT_EQ(events[3].params.at("cgi_request_result"), "-1");
}

TEST_F(WinHttpClientTest, ErrorIsThatOfTheAttemptThatGotTheAnswer) {
  // Limits short enough that an attempt gives up long before the ten-second stall ends.
  const HttpTimeouts quick{0, 2000, 2000, 300};
  gateway_.Handle("/slow-once",
                  testing_support::FailThenSucceed(1, GatewayReply::Stall(std::chrono::seconds(10)),
                                                   GatewayReply::Ok("late", "text/plain")));
  gateway_.Handle("/stalled",
                  testing_support::Always(GatewayReply::Stall(std::chrono::seconds(10))));

  // The first attempt times out and the second is answered; its success replaces the earlier
  // timeout, so error_code is 0.
  const HttpResponse recovered =
      WinHttpDownload(gateway_.Url("/slow-once"), L"C:\\a.bin", {}, quick);
  EXPECT_EQ(recovered.http_code, 200);
  EXPECT_EQ(recovered.error_code, 0);
  EXPECT_EQ(gateway_.Requests("/slow-once").size(), 2u);

  // All three attempts stall. The 404 is the default status, not the server's, and no file is
  // created because no answer came.
  const HttpResponse stalled = WinHttpDownload(gateway_.Url("/stalled"), L"C:\\b.bin", {}, quick);
  EXPECT_EQ(stalled.http_code, 404);
  EXPECT_EQ(stalled.error_code, static_cast<int32_t>(platform::kErrorWinHttpTimeout));
  EXPECT_EQ(gateway_.Requests("/stalled").size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(Native(L"C:\\b.bin")));
}

TEST_F(WinHttpClientTest, UnreachableServerWithoutProxyGivesTheDefaultStatus) {
  // Nothing is expected to listen on port 1, and no proxy is set to retry through, so the failure
  // shows in http_code alone while error_code stays 0.
  const HttpResponse response = WinHttpPost("http://127.0.0.1:1/x", "b", "");
  EXPECT_EQ(response.http_code, 404);
  EXPECT_EQ(response.error_code, 0);
  const HttpResponse empty_url = WinHttpPost("", "b", "");
  EXPECT_EQ(empty_url.http_code, 404);
  EXPECT_EQ(empty_url.error_code, 3);
  EXPECT_EQ(sink_.Events("cgi_monitor").size(), 2u);
}

TEST_F(WinHttpClientTest, FailedSendIsRetriedThroughTheProxyOfTheUserSettings) {
  TestGateway proxy({.tls = false, .folder = machine_.scratch() / "proxy"});
  // A client sends the full URL to a proxy, so the handler is keyed by it. The direct attempt at
  // port 1 fails, which means this text can come only through the proxy.
  proxy.Handle("http://127.0.0.1:1/file", testing_support::Always(GatewayReply::Ok("via proxy")));
  proxy.Handle("/proxy.pac", testing_support::Always(GatewayReply::Ok(
                                 "function FindProxyForURL(url, host) { return \"PROXY " +
                                     proxy.host() + "; DIRECT\"; }",
                                 "application/x-ns-proxy-autoconfig")));

  WriteFacts({{"server", proxy.host()}, {"bypass", "<local>"}});
  const HttpResponse named = WinHttpDownload("http://127.0.0.1:1/file", L"C:\\named.bin");
  EXPECT_EQ(named.http_code, 200);
  EXPECT_EQ(named.error_code, 0);
  EXPECT_EQ(testing_support::ReadFile(Native(L"C:\\named.bin")), "via proxy");

  WriteFacts({{"auto_config_url", proxy.Url("/proxy.pac")}});
  const HttpResponse scripted = WinHttpDownload("http://127.0.0.1:1/file", L"C:\\scripted.bin");
  EXPECT_EQ(scripted.http_code, 200);
  EXPECT_EQ(scripted.error_code, 0);
  EXPECT_EQ(proxy.Requests("http://127.0.0.1:1/file").size(), 2u);

  // With the script missing there is no proxy to try, and error_code tells of the script, not of
  // the failed connection.
  WriteFacts({{"auto_config_url", proxy.Url("/no-such.pac")}});
  const HttpResponse no_script = WinHttpDownload("http://127.0.0.1:1/file", L"C:\\none.bin");
  EXPECT_EQ(no_script.http_code, 404);
  EXPECT_EQ(no_script.error_code,
            static_cast<int32_t>(platform::kErrorWinHttpUnableToDownloadScript));
}

TEST(RegexMatchAllTest, CollectsFirstCapturesOnceEach) {
  std::vector<std::wstring> found{L"left over"};
  // Braces mark the capture. The matches are GBK, gbk and utf-8; gbk differs from GBK only in case
  // and is dropped, and the first spelling stays.
  EXPECT_TRUE(RegexMatchAll(
      L"charset={[A-Za-z0-9\\-_]+}",
      L"Content-Type: text/html; CHARSET=GBK\r\nX: charset=gbk; charset=utf-8", &found));
  EXPECT_EQ(found, (std::vector<std::wstring>{L"GBK", L"utf-8"}));
  // No match still returns true, with an empty result; false is for an empty pattern, an empty
  // text or a pattern that cannot be parsed. Old content is cleared for the empty pattern as well.
  EXPECT_TRUE(RegexMatchAll(L"Content-Length: {[0-9]+}", L"no such header", &found));
  EXPECT_TRUE(found.empty());
  found = {L"x"};
  EXPECT_FALSE(RegexMatchAll(L"", L"text", &found));
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(RegexMatchAll(L"{[a-z]+}", L"", &found));
  EXPECT_FALSE(RegexMatchAll(L"{[a-z+}", L"text", &found));
}

class WinHttpTlsTest : public ::testing::TestWithParam<testing_support::TlsCase> {};

TEST_P(WinHttpTlsTest, PeerIsVerifiedByPostAndDownload) {
  const testing_support::TlsCase c = GetParam();
  TempMachine machine;
  TestGateway gateway({.certificate = c.kind, .folder = machine.scratch()});
  gateway.Handle("/x", testing_support::Always(GatewayReply::Ok("ok")));
  nlohmann::json facts = TempMachine::DefaultFacts();
  facts["proxy"] = nlohmann::json::object();
  testing_support::TrustAsTheCaseSays(c, machine, gateway, facts);

  const HttpResponse results[] = {WinHttpPost(gateway.Url("/x"), "a", ""),
                                  WinHttpDownload(gateway.Url("/x"), L"C:\\down.bin")};
  for (const HttpResponse& r : results) {
    if (c.accepted) {
      EXPECT_EQ(r.error_code, 0);
      EXPECT_EQ(r.http_code, 200);
    } else {
      // A refused certificate has its own error code, unlike the unreachable server above, which
      // leaves error_code at 0.
      EXPECT_EQ(r.error_code, static_cast<int32_t>(platform::kErrorWinHttpSecureFailure));
      EXPECT_EQ(r.http_code, 404);
    }
  }
  // One post and one download when accepted. Otherwise the handshake fails before a request is
  // sent, so the gateway counts none.
  EXPECT_EQ(gateway.Requests().size(), c.accepted ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, WinHttpTlsTest, testing_support::AllTlsCases(),
                         testing_support::TlsCaseName);

}  // namespace

}  // namespace base
