// The feedback page's address, the diagnosis paths and the desktop opener.
#include "ui/feedback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "base/text.h"
#include "installer/global_config.h"
#include "platform/shell_open.h"
#include "ui_support.h"

namespace ui {

namespace {

using testing_support::TempMachine;
using namespace ui_testing;

// Undoes percent-encoding byte by byte: "%7C" becomes "|", and encoded UTF-8 comes back as its raw
// bytes. A % with fewer than two characters after it is copied as it stands. A % followed by
// anything but hex digits can make std::stoi throw, which fails the calling test.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits what follows the first '?' at '&' and each pair at its first '='. Values stay encoded, so
// callers decode them after the split; decoding first would let an encoded & or = cut a value in
// two. A repeated key keeps its last value, and a piece with no '=' maps to itself, because npos +
// 1 wraps to 0.
std::map<std::string, std::string> Query(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string query = url.substr(url.find('?') + 1);
  for (size_t at = 0; at <= query.size();) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

class FeedbackTest : public ::testing::Test {
 protected:
  // The temporary machine is built in the initialiser list, so it is already in place when the
  // product paths are set up.
  FeedbackTest() : machine_(QuietFacts()) { base::ProductPaths::Instance().Init(L"Tolvane"); }
  TempMachine machine_;
};

TEST_F(FeedbackTest, TheFeedbackUrlCarriesEveryValueEncoded) {
  const std::string url = BuildFeedbackUrl("0123456789abcdef0123456789ab9f3a", "tolvane-install",
                                           "code-0-d0-0-d1-0-d2-0-d3-0", "", "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(url.rfind("https://feedback.tolvane.quorvel.example/product/650103?nickname=", 0), 0u);
  // Nothing a browser or the shell would read specially is left in the address.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"([A-Za-z0-9:/.?=&%_~-]+)"))) << url;
  const auto q = Query(url);
  // The nickname ends in the last four characters of the id given as the first argument, here
  // "9f3a".
  EXPECT_EQ(Decode(q.at("nickname")), "隐士9f3a");
  EXPECT_EQ(Decode(q.at("avatar")),
            "\"https://static.tolvane.quorvel.example/static/desktop/img/products/"
            "def-product-logo.png\"");
  EXPECT_EQ(Decode(q.at("openid")), "0123456789abcdef0123456789ab9f3a");
  // Only the shape is checked: three fields parted by bars, of which the last must be digits and
  // the first two may be anything, even empty.
  EXPECT_TRUE(std::regex_match(Decode(q.at("clientInfo")), std::regex(R"([^|]*\|[^|]*\|\d+)")));
  EXPECT_EQ(Decode(q.at("clientVersion")), "1.0.0.0|1.0.0.0|Quorvel");  // empty version
  EXPECT_EQ(Decode(q.at("osVersion")), "windows|10.0.19045");
  EXPECT_EQ(Decode(q.at("customInfo")),
            "tolvane-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0");
  // A version that is not empty is passed on alone, without the three-part form used for an empty
  // one.
  EXPECT_EQ(Decode(Query(BuildFeedbackUrl("id", "t", "i", "", "2.1.0.3")).at("clientVersion")),
            "2.1.0.3");
}

TEST_F(FeedbackTest, APageWithoutDiagnosisCarriesTheErrorCodesAndLeavesTheClipboard) {
  // The codes are joined with hyphens, so the -7 shows up as "d1--7": one separator and one minus
  // sign.
  installer::GlobalConfig::Instance().exit_code = 2;
  installer::GlobalConfig::Instance().detail_code_1 = -7;
  OpenFeedbackPage(false);
  // The configuration is one shared instance. It is put back before the first ASSERT, since a
  // failing ASSERT leaves the test early and would hand these codes to later tests.
  installer::GlobalConfig::Instance().exit_code = 0;
  installer::GlobalConfig::Instance().detail_code_1 = 0;
  const auto opened = Records("opened_pages.jsonl");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(Decode(Query(opened[0]["url"]).at("customInfo")),
            "tolvane-install|code-2-d0-0-d1--7-d2-0-d3-0|null|null|null|0");
  EXPECT_EQ(platform::Clipboard::ReadText(), "");
}

TEST_F(FeedbackTest, ADiagnosisStartsAtMostOncePerMinute) {
  std::vector<std::pair<std::wstring, std::string>> jobs;
  std::mutex mu;
  // The job runs on other threads, hence the mutex. It holds references to locals of this test, so
  // it has to be unset before they go out of scope.
  SetDiagnosisJob([&](const std::wstring& archive, const std::string& remote) {
    std::lock_guard lock(mu);
    jobs.emplace_back(archive, remote);
  });
  const int64_t t0 = DiagnosisTimeStamp();
  // The times count 100-nanosecond units, so 610000000 is 61 s. The limit is judged by the time
  // passed in, which lets the test cover a minute without waiting for one.
  const std::string first = PackAndUploadDiagnosisAt(t0);
  const std::string second = PackAndUploadDiagnosisAt(t0 + 100000000);  // 10 s later
  const std::string third = PackAndUploadDiagnosisAt(t0 + 610000000);   // 61 s later
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SetDiagnosisJob(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(jobs.size(), 2u);
  // Sorting compares the archive names first. These differ only in the time stamp, so the earlier
  // pack comes first as long as both stamps have the same number of digits.
  std::sort(jobs.begin(), jobs.end());  // the two threads may run in either order
  EXPECT_EQ(second, first);             // the pack under way
  EXPECT_EQ(jobs[0].second, first);
  EXPECT_EQ(jobs[1].second, third);
  const std::regex path(R"(tolvane/diagnosis/\d{4}/\d\d/\d\d/[0-9a-f]{32}/\d+\.7z)");
  EXPECT_TRUE(std::regex_match(first, path)) << first;
  EXPECT_EQ(jobs[0].first, base::ProductPaths::Instance().GetTempDir(base::TempFolder::kRoot) +
                               L"TolvaneDiagnosis-" + std::to_wstring(t0) + L".7z");
}

TEST_F(FeedbackTest, TheOpenerGetsTheUrlAsOneArgumentAndRunsAsTheDesktopUser) {
  // An opener script that writes its arguments and its user where every user may write.
  const auto dir = machine_.scratch() / "opener";
  std::filesystem::create_directories(dir);
  // When the test runs as root, the opener runs as another user, who must be able to pass through
  // the parent folders and create out.txt in the last one.
  chmod(machine_.dir().c_str(), 0755);
  chmod(machine_.scratch().c_str(), 0755);
  chmod(dir.c_str(), 0777);
  const auto script = dir / "open.sh";
  testing_support::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$(id -u)\" > " +
                                         (dir / "out.txt").string() + "\n");
  chmod(script.c_str(), 0755);
  nlohmann::json facts = QuietFacts();
  facts["desktop_opener"] = script.string();
  machine_.WriteMachineJson(facts);

  // The & ; and $( ) would be acted on if the address went through a shell command line. Getting
  // it back unchanged with an argument count of 1 shows that it did not.
  const std::string url = "https://qun.messenger.quorvel.example/join?k=1&x=$(touch /tmp/no);";
  const bool root = geteuid() == 0;
  // Under root the desktop user is taken from SUDO_UID. Otherwise the opener is expected to run as
  // the current user.
  if (root) setenv("SUDO_UID", "65534", 1);
  EXPECT_EQ(platform::OpenUrl(url), 0u);
  const auto out = dir / "out.txt";
  // The script may still be running when OpenUrl returns, so its output is awaited for up to 500 ×
  // 10 ms = 5 s.
  for (int i = 0; i < 500 && testing_support::ReadFile(out).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string expected_uid = root ? "65534" : std::to_string(geteuid());
  EXPECT_EQ(testing_support::ReadFile(out), "1\n" + url + "\n" + expected_uid + "\n");
  if (root) {
    // Root with no desktop user opens nothing.
    unsetenv("SUDO_UID");
    EXPECT_EQ(platform::OpenUrl(url), 5u);
  }
  const auto opened = Records("opened_pages.jsonl");
  ASSERT_GE(opened.size(), 1u);
  EXPECT_EQ(opened[0]["url"], url);
  // An address with a line break is turned down with its own error code.
  EXPECT_EQ(platform::OpenUrl("https://x/\nnext"), 87u);
}

}  // namespace

}  // namespace ui
