// The downloader-policy answer as the self-update check reads it, against a real gateway.
#include "installer/self_update.h"

#include <gtest/gtest.h>

#include "client_update_fixture.h"

namespace client_update_test {

namespace {

using installer::IsNeedSelfUpdate;
using installer::kDownloaderPolicyPath;

class SelfUpdateTest : public ClientUpdateTest {
 protected:
  // Sets the reply for the policy path; each later call replaces it, so one test can go through
  // many answers.
  void Answer(const std::string& body) {
    gateway_.Handle(kDownloaderPolicyPath, testing_support::Always(GatewayReply::Ok(body)));
  }
};

TEST_F(SelfUpdateTest, OnlyASuccessWithNeedUpdateOneAsksForTheNewInstaller) {
  // A new installer is needed only with the exact text "SUCCESS" and a `need_update` equal to one,
  // where true and 1.0 count as one but the text "1" is a parse failure. "success" in small
  // letters is a plain no and logs nothing. `download_url` may be empty but must be a text, and a
  // missing `policy_id` is a parse failure.
  const struct {
    const char* answer;
    bool need;
    bool parse_fail_logged;
  } cases[] = {
      {R"({"msg":"SUCCESS","data":{"need_update":true,"policy_id":1,"supply_id":2,"download_url":"u"}})",
       true, false},
      {R"({"msg":"SUCCESS","data":{"need_update":1.0,"policy_id":1,"supply_id":2,"download_url":""}})",
       true, false},
      {R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":2,"download_url":"u"}})",
       false, false},
      {R"({"msg":"success","data":{"need_update":1,"policy_id":1,"supply_id":2,"download_url":"u"}})",
       false, false},
      {R"({"msg":"SUCCESS","data":{"need_update":1,"supply_id":2,"download_url":"u"}})", false,
       true},
      {R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":1,"supply_id":2,"download_url":3}})",
       false, true},
      {R"({"msg":"SUCCESS","data":{"need_update":"1","policy_id":1,"supply_id":2,"download_url":"u"}})",
       false, true},
      {R"({"data":{}})", false, true},
      {"not json", false, true},
  };
  size_t logged = 0;
  for (const auto& c : cases) {
    Answer(c.answer);
    // Taken before the check, so the search below cannot match a line left by an earlier case.
    const size_t start = ReadLog().size();
    EXPECT_EQ(IsNeedSelfUpdate(), c.need) << c.answer;
    if (c.parse_fail_logged) {
      ++logged;
      EXPECT_NE(LogSince(start, "json parse fail").find("]: json parse fail, message: "),
                std::string::npos)
          << c.answer;
    }
  }
  // The log is written in order, so once the last line is there every earlier one is too: the
  // other answers logged nothing.
  const std::string log = LogSinceStart("json parse fail");
  size_t lines = 0;
  // Each log line has one "]: " before its message, so counting it counts lines of any kind; five
  // of the nine cases should have logged.
  for (size_t at = log.find("]: "); at != std::string::npos; at = log.find("]: ", at + 1)) ++lines;
  EXPECT_EQ(lines, logged) << log;
  // One request per check, over the primary client, with the installer's version.
  const auto requests = gateway_.Requests(kDownloaderPolicyPath);
  // Nine cases, nine requests: an answer that cannot be parsed is not asked for again over the
  // fallback client.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_FALSE(requests[0].FromFallbackClient());
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["version"], config().version);
}

TEST_F(SelfUpdateTest, BothTransportsFailingIsLoggedWithTheirCodes) {
  gateway_.Handle(kDownloaderPolicyPath, testing_support::Always(GatewayReply::Status(503, "x")));
  EXPECT_FALSE(IsNeedSelfUpdate());
  // The error code is 0 because the exchange itself worked; only the HTTP status made it a
  // failure.
  EXPECT_NE(LogSinceStart("http request fail")
                .find("]: http request fail, error_code: 0, "
                      "http_code: 503\n"),
            std::string::npos);
  const auto requests = gateway_.Requests(kDownloaderPolicyPath);
  // A 503 on the primary client leads to one more try over the fallback client. The count is
  // asserted first because the next line reads the second request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].FromFallbackClient());
}

}  // namespace

}  // namespace client_update_test
