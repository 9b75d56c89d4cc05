/*
 * Calls the curl-based HTTP functions against a local gateway and compares up to three views of a
 * call: the HttpResponse handed back, the request as the gateway recorded it, and the cgi_monitor
 * event caught by the recording sink. A test registers its handler first, makes the call, then
 * reads requests and events. Files are named by Windows paths that map into a temporary machine,
 * so their contents can be checked on disk. The TLS suite at the end builds its own machine and
 * gateway per certificate case and runs four functions through it.
 */
#include "base/curl_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/cgi_monitor.h"
#include "platform/paths.h"
#include "support/file_size_limit.h"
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

// Gives the names in the container's own iteration order. Matching the result with ElementsAre
// pins the exact set, so an added parameter fails the test just as a missing one does.
std::vector<std::string> Keys(const ReportParams& params) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : params) keys.push_back(k);
  return keys;
}

// Gives each test a fresh machine, gateway and sink, so recorded requests and events start empty
// and can be counted exactly.
class CurlHttpTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the gateway can add itself to the default facts
  // before they are written as machine.json.
  CurlHttpTest() { machine_.WriteMachineJson(gateway_.AddToMachine(TempMachine::DefaultFacts())); }

  // Turns a path as the client sees it into the host path, so that a test can prepare or read the
  // very file the client uses.
  std::filesystem::path Native(const std::wstring& path) {
    return platform::ToNative(path).value();
  }

  // Must stay declared before gateway_, whose initializer asks it for the scratch folder. Members
  // are destroyed in reverse order, so the machine also outlives the gateway.
  TempMachine machine_;
  TestGateway gateway_{{.folder = machine_.scratch()}};
  ScopedRecordingSink sink_;
};

// A successful call is reported with four parameters only; the failure test below expects nine.
TEST_F(CurlHttpTest, PostSendsLengthAndBusinessIdButNoContentTypeAndReportsTheBriefSet) {
  gateway_.Handle("/echo", testing_support::Always(GatewayReply::Ok(R"({"code":0})")));
  const HttpResponse response = CurlPost(gateway_.Url("/echo"), "{\"a\":\"\xE4\xB8\xAD\"}");

  EXPECT_EQ(response.http_code, 200);
  EXPECT_EQ(response.error_code, 0);
  EXPECT_EQ(response.body, R"({"code":0})");
  EXPECT_THAT(response.header, HasSubstr("HTTP/1.1 200"));
  // The header text keeps its CRLF line ends, so callers that split it have to expect them.
  EXPECT_THAT(response.header, HasSubstr("\r\n"));

  const auto requests = gateway_.Requests("/echo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"a\":\"\xE4\xB8\xAD\"}");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  // The length counts bytes, not characters: six for {"a":" then three for the one UTF-8
  // character, then two for the closing quote and brace make 11.
  EXPECT_EQ(requests[0].Header("Content-Length"), "11");
  EXPECT_EQ(requests[0].Header("Vuv-Access-Businessid"), "pc_wmx");
  EXPECT_FALSE(requests[0].FromFallbackClient());

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(Keys(events[0].params),
              testing::ElementsAre("cgi_request_comsume", "cgi_request_method",
                                   "cgi_request_result", "cgi_request_url"));
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Post");
  EXPECT_EQ(events[0].params.at("cgi_request_url"), gateway_.Url("/echo"));
  // The value changes from run to run, so it only has to parse: stoull throws when no number can
  // be read.
  EXPECT_NO_THROW(std::stoull(events[0].params.at("cgi_request_comsume")));
}

// An empty body could easily be taken for no body at all. The header must still be present with
// the value 0.
TEST_F(CurlHttpTest, EmptyPostStillSendsZeroLengthAndBusinessId) {
  gateway_.Handle("/echo", testing_support::Always(GatewayReply::Ok("x")));
  CurlPost(gateway_.Url("/echo"), "");
  const auto requests = gateway_.Requests("/echo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Length"), "0");
  EXPECT_EQ(requests[0].Header("Vuv-Access-Businessid"), "pc_wmx");
  EXPECT_TRUE(requests[0].body.empty());
}

// The request head byte for byte: no Content-Type line at all, not even an empty one.
TEST_F(CurlHttpTest, PostHeadHasNoContentTypeLineAndEachOtherHeaderOnce) {
  testing_support::RawRequestCapture capture;
  // The order of these bodies matches the lengths array below; heads[0] belongs to the empty body
  // and heads[1] to the three bytes of "abc".
  for (const std::string body : {"", "abc"})
    EXPECT_EQ(CurlPost(capture.Url("/api"), body).http_code, 200);
  const auto heads = capture.Heads();
  ASSERT_EQ(heads.size(), 2u);
  const char* const lengths[] = {"Content-Length: 0", "Content-Length: 3"};
  for (size_t i = 0; i < heads.size(); ++i) {
    const auto lines = testing_support::HeadLines(heads[i]);
    EXPECT_EQ(lines.at(0), "POST /api HTTP/1.1");
    // The prefix is matched without a colon, so a header line with an empty value would be caught
    // too.
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("Content-Type"))))
        << heads[i];
    // This checks the exact value and the next check the bare name. Together they rule out a
    // second Content-Length line carrying a different number.
    EXPECT_THAT(lines, testing::Contains(lengths[i]).Times(1)) << heads[i];
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith("Content-Length:")).Times(1))
        << heads[i];
    EXPECT_THAT(lines, testing::Contains("Vuv-Access-Businessid: pc_wmx").Times(1)) << heads[i];
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("User-Agent"))))
        << heads[i];
  }
}

// An HTTP error is not a transfer error: error_code stays 0 and the page is returned, yet the
// monitor result is -1 because of the status.
TEST_F(CurlHttpTest, ErrorStatusIsReturnedWithItsPageAndReportedInFull) {
  gateway_.Handle("/missing", testing_support::Always(GatewayReply::Status(404, "not here")));
  const HttpResponse response = CurlPost(gateway_.Url("/missing"), "request-body");

  EXPECT_EQ(response.http_code, 404);
  EXPECT_EQ(response.error_code, 0);
  EXPECT_EQ(response.body, "not here");

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  const ReportParams& p = events[0].params;
  // The four parameters of the brief set plus status, error code, request body, response body and
  // response header make nine.
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p.at("cgi_request_result"), "-1");
  EXPECT_EQ(p.at("cgi_request_http_code"), "404");
  EXPECT_EQ(p.at("cgi_request_error_code"), "0");
  EXPECT_EQ(p.at("cgi_request_body"), "request-body");
  EXPECT_EQ(p.at("cgi_request_response_body"), "not here");
  EXPECT_THAT(p.at("cgi_request_response_header"), HasSubstr("404"));
}

// Shortening applies to the report only; the caller still gets the whole answer. The status 500 is
// needed because bodies are reported only in the full set.
TEST_F(CurlHttpTest, MonitoringKeepsLongTextsShortAndValid) {
  const std::string big_answer(100000, 'a');
  gateway_.Handle(
      "/big", testing_support::Always(GatewayReply{.status = 500, .body = big_answer + "\xFF"}));
  const std::string body = std::string(5000, 'b') + "\xE4\xB8\xAD";
  const HttpResponse response = CurlPost(gateway_.Url("/big"), body);
  // 100000 letters and the one invalid byte come back unchanged, 100001 bytes in all.
  EXPECT_EQ(response.body.size(), big_answer.size() + 1);

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_body"), std::string(kCgiMonitorTextLimit, 'b'));
  EXPECT_EQ(events[0].params.at("cgi_request_response_body"),
            std::string(kCgiMonitorTextLimit, 'a'));
  // The text has five bytes. A cut at four would split the three-byte character that starts at
  // offset 2, so the whole character goes and "ab" remains.
  EXPECT_EQ(ShortenForReport("ab\xE4\xB8\xAD", 4), "ab");
  // A byte that cannot occur in UTF-8 is replaced by U+FFFD, whose encoding is EF BF BD, so the
  // reported text may grow in bytes.
  EXPECT_EQ(ShortenForReport("a\xFF"), "a\xEF\xBF\xBD");
}

// The caller sees the 302 itself. The empty request list for /elsewhere shows that Location was
// not followed, and the result "0" shows that a status need not be 2xx to count as success.
TEST_F(CurlHttpTest, RedirectIsReturnedUnfollowedAndCountsAsSuccess) {
  GatewayReply redirect = GatewayReply::Status(302, "moved");
  redirect.headers.emplace("Location", "/elsewhere");
  gateway_.Handle("/old", testing_support::Always(redirect));
  const HttpResponse response = CurlPost(gateway_.Url("/old"), "x");
  EXPECT_EQ(response.http_code, 302);
  EXPECT_EQ(response.error_code, 0);
  EXPECT_TRUE(gateway_.Requests("/elsewhere").empty());
  ASSERT_EQ(sink_.Events("cgi_monitor").size(), 1u);
  EXPECT_EQ(sink_.Events("cgi_monitor")[0].params.at("cgi_request_result"), "0");
}

// The target is opened before anything is sent, so a bad path costs no request and leaves no
// event. Here error_code holds an errno value, not a curl code; callers must not read it as one.
TEST_F(CurlHttpTest, DownloadIntoAMissingFolderFailsWithErrnoAndReportsNothing) {
  gateway_.Handle("/file", testing_support::Always(GatewayReply::Ok("content")));
  const HttpResponse response = CurlDownload(gateway_.Url("/file"), L"C:\\no\\such\\folder\\f.bin");
  EXPECT_EQ(response.error_code, ENOENT);
  EXPECT_EQ(response.http_code, 0);
  EXPECT_TRUE(response.header.empty());
  EXPECT_TRUE(gateway_.Requests().empty());
  EXPECT_TRUE(sink_.Events("cgi_monitor").empty());
}

// The status does not decide whether the file is written, so a caller has to check http_code
// before using the file.
TEST_F(CurlHttpTest, DownloadWritesTheBodyEvenOfAnErrorPage) {
  gateway_.Handle("/file", testing_support::Always(GatewayReply::Ok("file content")));
  gateway_.Handle("/broken", testing_support::Always(GatewayReply::Status(500, "error page")));
  const std::wstring good = L"C:\\good.bin";
  const std::wstring bad = L"C:\\bad.bin";
  // The old text is 26 bytes and the error page 10. Reading back exactly "error page" proves the
  // file was truncated, not just overwritten at its start.
  testing_support::WriteFile(Native(bad), "old content that is longer");

  const HttpResponse ok = CurlDownload(gateway_.Url("/file"), good);
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_EQ(ok.error_code, 0);
  // The content went to the file, so body stays empty even on success.
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(testing_support::ReadFile(Native(good)), "file content");

  const HttpResponse failed = CurlDownload(gateway_.Url("/broken"), bad);
  EXPECT_EQ(failed.http_code, 500);
  EXPECT_EQ(testing_support::ReadFile(Native(bad)), "error page");

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
  EXPECT_EQ(events[1].params.at("cgi_request_method"), "Download");
  // A download has no request body; the full report carries the word "null" in its place.
  EXPECT_EQ(events[1].params.at("cgi_request_body"), "null");
  EXPECT_EQ(events[1].params.at("cgi_request_http_code"), "500");
}

// The status line arrives before the body, so http_code is already 200 when writing fails. Success
// therefore needs both fields checked, and the report says -1 despite the 200.
TEST_F(CurlHttpTest, DownloadIntoAFileThatCannotTakeTheBodyFails) {
  gateway_.Handle("/file", testing_support::Always(GatewayReply::Ok(std::string(100, 'x'))));
  HttpResponse response;
  {
    // The answer has 100 bytes and the limit is 10. The inner scope ends the limit right after the
    // download, before later code might write files of its own.
    testing_support::ScopedFileSizeLimit limit(10);
    response = CurlDownload(gateway_.Url("/file"), L"C:\\limited.bin");
  }

  EXPECT_EQ(response.http_code, 200);
  EXPECT_EQ(response.error_code, CURLE_WRITE_ERROR);
  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
}

// The answer's text "too big" is dropped, unlike in CurlPost, so only the status tells the caller
// why an upload was refused.
TEST_F(CurlHttpTest, UploadSendsThreePartsCollectsNoBodyAndNeverReportsTheContent) {
  gateway_.Handle("/upload", testing_support::Always(GatewayReply::Status(413, "too big")));
  const std::string content = std::string("secret-diagnosis-") + std::string(3000, 'z');
  testing_support::WriteFile(Native(L"C:\\pack.zip"), content);

  const HttpResponse response = CurlUploadFile(gateway_.Url("/upload"), L"C:\\pack.zip");
  EXPECT_EQ(response.http_code, 413);
  EXPECT_TRUE(response.body.empty());

  const auto requests = gateway_.Requests("/upload");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  const auto& parts = requests[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  // The colon belongs to the part name. These are form fields inside the body, not HTTP headers,
  // and the test pins them exactly as sent.
  EXPECT_EQ(parts[0].name, "cache-control:");
  EXPECT_EQ(parts[0].content, "no-cache");
  EXPECT_EQ(parts[1].name, "content-type:");
  EXPECT_EQ(parts[1].content, "multipart/form-data");
  EXPECT_EQ(parts[2].name, "file");
  // The part's filename is the fixed word "data"; the local name pack.zip does not appear there.
  EXPECT_EQ(parts[2].filename, "data");
  EXPECT_EQ(parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(parts[2].content, content);

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Post");
  // Only the size is reported: 17 bytes of prefix and 3000 of filler give 3017.
  EXPECT_EQ(events[0].params.at("cgi_request_body"), "<file of 3017 bytes>");
}

// Neither case is an error to the caller: the request still goes out and returns 200, just without
// the "file" part. Code that must know whether a file was sent has to check it beforehand.
TEST_F(CurlHttpTest, UploadOfAnEmptyOrMissingFileSendsOnlyTheTextParts) {
  gateway_.Handle("/upload", testing_support::Always(GatewayReply::Ok("stored")));
  testing_support::WriteFile(Native(L"C:\\empty.zip"), "");
  for (const wchar_t* path : {L"C:\\empty.zip", L"C:\\missing.zip"}) {
    const HttpResponse response = CurlUploadFile(gateway_.Url("/upload"), path);
    EXPECT_EQ(response.http_code, 200);
  }
  const auto requests = gateway_.Requests("/upload");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    ASSERT_EQ(request.parts.size(), 2u);
    EXPECT_EQ(request.parts[0].name, "cache-control:");
    EXPECT_EQ(request.parts[1].name, "content-type:");
  }
}

TEST_F(CurlHttpTest, TransferFailuresComeBackAsTheLibraryCode) {
  // The one-second low-speed limit ends the stalled call long before the server's 20 seconds are
  // over.
  SetCurlTransferLimits({.connect_timeout = std::chrono::milliseconds(2000),
                         .low_speed_time = std::chrono::seconds(1)});
  gateway_.Handle("/stall", testing_support::Always(GatewayReply::Stall(std::chrono::seconds(20))));
  gateway_.Handle("/close", testing_support::Always(GatewayReply::Close()));

  const HttpResponse stalled = CurlPost(gateway_.Url("/stall"), "x");
  EXPECT_EQ(stalled.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stalled.http_code, 0);

  const HttpResponse closed = CurlPost(gateway_.Url("/close"), "x");
  // Only a nonzero code is required here, as the exact one depends on where the connection breaks
  // off.
  EXPECT_NE(closed.error_code, 0);
  EXPECT_EQ(closed.http_code, 0);

  const HttpResponse refused = CurlPost("https://127.0.0.1:1/", "x");
  EXPECT_EQ(refused.error_code, CURLE_COULDNT_CONNECT);

  const auto events = sink_.Events("cgi_monitor");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].params.at("cgi_request_error_code"),
            std::to_string(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "0");
  // The limits are not part of the fixture and outlive this test. The defaults are put back
  // because the next test reads them.
  SetCurlTransferLimits({});
}

// Reads whatever limits are in force, so it holds only while no earlier test leaves its own values
// set.
TEST(CurlHttpDefaultsTest, ProductionLimitsBoundAStalledServer) {
  const CurlTransferLimits limits = GetCurlTransferLimits();
  EXPECT_EQ(limits.connect_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(60));
}

// Every function verifies the peer: a certificate is accepted only when the machine trusts its
// issuer and it names the host.
class CurlTlsTest : public ::testing::TestWithParam<testing_support::TlsCase> {};

TEST_P(CurlTlsTest, PeerIsVerifiedByAllFourFunctions) {
  const testing_support::TlsCase c = GetParam();
  TempMachine machine;
  TestGateway gateway({.certificate = c.kind, .folder = machine.scratch()});
  gateway.Handle("/x", testing_support::Always(GatewayReply::Ok("ok")));
  nlohmann::json facts = TempMachine::DefaultFacts();
  testing_support::TrustAsTheCaseSays(c, machine, gateway, facts);
  testing_support::WriteFile(machine.root() / "drives/C/up.bin", "data");

  // The test owns this list: it must live until CurlPostWithHeaders has returned and is freed
  // once, after all four calls.
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: 1");
  const HttpResponse results[] = {
      CurlPost(gateway.Url("/x"), "a"),
      CurlPostWithHeaders(gateway.Url("/x"), headers, "b"),
      CurlDownload(gateway.Url("/x"), L"C:\\down.bin"),
      CurlUploadFile(gateway.Url("/x"), L"C:\\up.bin"),
  };
  curl_slist_free_all(headers);
  for (const HttpResponse& r : results) {
    if (c.accepted) {
      EXPECT_EQ(r.error_code, 0);
      EXPECT_EQ(r.http_code, 200);
    } else {
      EXPECT_EQ(r.error_code, CURLE_PEER_FAILED_VERIFICATION);
      EXPECT_EQ(r.http_code, 0);
    }
  }
  // A refused certificate ends the call before any HTTP is sent, so the gateway sees none of the
  // four requests, not even their headers.
  EXPECT_EQ(gateway.Requests().size(), c.accepted ? 4u : 0u);
}

// A TEST_P body runs only for the cases supplied here; the last argument names each one in the
// test output.
INSTANTIATE_TEST_SUITE_P(Certificates, CurlTlsTest, testing_support::AllTlsCases(),
                         testing_support::TlsCaseName);

}  // namespace

}  // namespace base
