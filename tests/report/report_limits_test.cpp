/*
 * These tests pin down how report values are measured and shortened before they are sent. Sizes
 * are counted as the text travels, where a character such as "&" takes three places. The
 * single-value functions come first; the later tests pass whole parameter sets to FitEventParams,
 * which changes them in place and treats the monitoring event more strictly than the others.
 */
#include "report/report_limits.h"

#include <gtest/gtest.h>

namespace report {

namespace {

// The limit applies to the travelled size, while `text` and `cut` are plain. "a&b" with limit 3
// keeps only "a", because "a&" already needs 1 + 3 = 4. The bytes of a UTF-8 character count one
// each but are kept or dropped together.
TEST(ReportLimitsTest, ValuesAreCutAsTheyTravelAndNeverInsideACharacter) {
  const struct {
    std::string text;
    size_t limit;
    std::string cut;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd"},
      {"a&b", 3, "a"},  // "&" travels as three characters
      {"a&b", 4, "a&"},
      {"a&b", 5, "a&b"},           // 1 + 3 + 1
      {"x\xE5\x8C\xA3y", 3, "x"},  // the three bytes of one character stay together
      {"x\xE5\x8C\xA3y", 4, "x\xE5\x8C\xA3"},
      {"|||", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapReportValue(c.text, c.limit), c.cut) << c.text << " " << c.limit;
  }
  // Nine characters, of which "=", "&", "+" and "|" take two extra places each: 17.
  EXPECT_EQ(TravelledSize("k=v&a+b|c"), 9u + 4 * 2);
}

TEST(ReportLimitsTest, TheLongestValuesGiveWayAndShortOnesStay) {
  // The body is over the limit for one value and the header exactly at it, while the note is far
  // shorter. Together they exceed the budget of the event.
  base::ReportParams params{{"result", "-1"},
                            {"body", std::string(kEventValueLimit + 500, 'b')},
                            {"header", std::string(kEventValueLimit, 'h')},
                            {"error_code", "7"},
                            {"note", std::string(5000, 'n')},
                            {std::string(kParamNameLimit + 1, 'k'), "dropped"}};
  FitEventParams("qv_error", params);

  // An over-long name removes its parameter instead of being cut.
  EXPECT_EQ(params.size(), 5u);  // the over-long name is gone
  EXPECT_EQ(params["result"], "-1");
  EXPECT_EQ(params["error_code"], "7");
  size_t total = 0;
  // Names count towards the budget as well as values.
  for (const auto& [name, value] : params) total += TravelledSize(name) + TravelledSize(value);
  EXPECT_LE(total, kEventParamsBudget);
  EXPECT_GT(total, kEventParamsBudget - 16);  // cut no further than needed
  EXPECT_LE(params["body"].size(), kEventValueLimit);
  EXPECT_EQ(params["note"].size(), 5000u);  // shorter than what had to go: untouched
}

TEST(ReportLimitsTest, ParamsWithinTheLimitsAreUnchanged) {
  // Each "=" travels as three characters, so a third of the limit is the most that still fits.
  base::ReportParams params{{"a", "1"}, {"b", std::string(kEventValueLimit / 3, '=')}};
  const base::ReportParams before = params;
  // Returns 0 when nothing had to change.
  EXPECT_EQ(FitReportParams(params, kEventValueLimit, kEventParamsBudget), 0u);
  EXPECT_EQ(params, before);
}

TEST(ReportLimitsTest, MonitoringHeadersLoseTheirCredentials) {
  // Names match in any case but only as a whole, so X-Set-Cookie-Hint stays. Each line keeps its
  // own ending, and a last line without one is handled too.
  const std::string header =
      "HTTP/1.1 403 Forbidden\r\n"
      "Set-Cookie: sid=s3cr3t; HttpOnly\r\n"
      "content-type: application/json\r\n"
      "COOKIE:a=b\r\n"
      "Authorization: Bearer abc\r\n"
      "Proxy-Authorization: Basic xyz\n"
      "X-Set-Cookie-Hint: kept\r\n"
      "set-cookie: cut-off";
  EXPECT_EQ(RemoveHeaderCredentials(header),
            "HTTP/1.1 403 Forbidden\r\n"
            "Set-Cookie: [removed]\r\n"
            "content-type: application/json\r\n"
            "COOKIE: [removed]\r\n"
            "Authorization: [removed]\r\n"
            "Proxy-Authorization: [removed]\n"
            "X-Set-Cookie-Hint: kept\r\n"
            "set-cookie: [removed]");

  base::ReportParams params{{"cgi_request_response_header", header}};
  FitEventParams("cgi_monitor", params);
  EXPECT_EQ(params["cgi_request_response_header"].find("s3cr3t"), std::string::npos);
  base::ReportParams other{{"cgi_request_response_header", header}};
  FitEventParams("qv_error", other);  // only the monitoring event carries headers
  EXPECT_EQ(other["cgi_request_response_header"], header);
}

TEST(ReportLimitsTest, MonitoringBodiesKeepOnlyTheirStart) {
  // Each "f" travels as one character, so plain and travelled sizes are equal here.
  const std::string file(64 * 1024, 'f');
  base::ReportParams params{{"cgi_request_body", file},
                            {"cgi_request_response_body", file},
                            {"cgi_request_response_header", file},
                            {"cgi_request_url", std::string(2000, 'u')}};
  FitEventParams("cgi_monitor", params);
  EXPECT_EQ(params["cgi_request_body"], file.substr(0, kMonitoringTextLimit));
  EXPECT_EQ(params["cgi_request_response_body"].size(), kMonitoringTextLimit);
  EXPECT_EQ(params["cgi_request_response_header"].size(), kMonitoringTextLimit);
  EXPECT_EQ(params["cgi_request_url"].size(), 2000u);  // the event limits only
}

}  // namespace

}  // namespace report
