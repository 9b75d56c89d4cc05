// The recall request and the support-group configuration, against the test gateway.
#include <gtest/gtest.h>

#include <regex>

#include "base/registry.h"
#include "platform/window_kit_driver.h"
#include "support/gateway/test_gateway.h"
#include "ui/feedback.h"
#include "ui/wmx_recall_fetcher.h"
#include "ui_support.h"

namespace ui {

namespace {

using testing_support::GatewayReply;
using testing_support::TempMachine;
using testing_support::TestGateway;
using namespace ui_testing;

// Builds the body the gateway sends back: queue[0].items[0].fieldS.content. The content goes in as
// a string, not as nested JSON, so dump() escapes its quotes and the reader has to parse twice:
// first the answer, then the text inside it.
std::string Answer(const std::string& content_json) {
  return nlohmann::json{{"queue", {{{"items", {{{"fieldS", {{"content", content_json}}}}}}}}}}
      .dump();
}

class RecallTest : public ::testing::Test {
 protected:
  // The machine is built from what gateway_.AddToMachine returns, so the code under test finds
  // this gateway through the machine's settings. The log is opened for appending, so text already
  // in it stays.
  RecallTest() : machine_(gateway_.AddToMachine(QuietFacts())) {
    base::ProductPaths::Instance().Init(L"Tolvane");
    base::Logger::Instance().Open("tolvane_install", std::ios::app);
  }

  // Must stay declared before machine_: members are initialised in declaration order, and
  // machine_'s initialiser calls this object.
  TestGateway gateway_;
  TempMachine machine_;
};

// The answer is a plain 500 because the test reads just what was sent; the gateway records the
// request whatever it replies.
TEST_F(RecallTest, TheRequestIsTheRecallQueryByteForByte) {
  gateway_.Handle(kRecallPath, testing_support::Always(GatewayReply::Status(500)));
  FetchXJGroupCfg("");
  const auto requests = gateway_.Requests(kRecallPath);
  // One request also shows that a failed fetch is not repeated. The assertion stops the test
  // before requests[0] is read from an empty list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  // regex_match has to cover the whole body, so key order and the lack of spaces are fixed too.
  // The literals, "unkown" included, are matched as they stand. The requestId alone may vary:
  // upper-case hex digits in groups of 8-4-4-4-12.
  EXPECT_TRUE(std::regex_match(
      r.body,
      std::regex(
          R"(\{"condition":\{"bid":"wmxpcclient","listS":\{"error_code":\{"repStr":\["0"\]\},)"
          R"("scene":\{"repStr":\["unkown"\]\}\}\},"reqHead":\{"cmd":"RecallBbsFeedbackCfg",)"
          R"("requestId":"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"\}\})")))
      << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Vuv-Access-Businessid"), "wmxpcclient");
}

// Each case runs one fetch against its own gateway, then compares the number, the link and the log
// line with the table.
TEST_F(RecallTest, TheGroupComesFromTheAnswerAndEveryBadAnswerKeepsTheDefaults) {
  const XJGroupCfg defaults;
  const std::string link = "https://qun.messenger.quorvel.example/join?_wv=1027&k=x&group_code=1";
  // The expected log line tells which layer gave up. FetchWmxRecall reports a failed transfer, an
  // empty body, an answer that is not JSON or a queue of the wrong type; FetchXJGroupCfg reports
  // content it cannot use. The number is cut, not rounded: 123456789.9 gives "123456789". A
  // missing link leaves the number already read in place, so "link missing" expects 987654321
  // beside the default link.
  const struct {
    const char* what;
    GatewayReply reply;
    // Text, although the answer carries a JSON number; the same digits sent as a JSON string are
    // refused.
    std::string number;
    std::string link;
    const char* log;  // the line the case leaves, "" for none
  } cases[] = {
      {"good",
       GatewayReply::Ok(Answer(R"([{"xj_number":123456789,"xj_group_link":")" + link + "\"}]")),
       "123456789", link, ""},
      {"fraction",
       GatewayReply::Ok(Answer(R"([{"xj_number":123456789.9,"xj_group_link":")" + link + "\"}]")),
       "123456789", link, ""},
      {"empty queue", GatewayReply::Ok(R"({"queue":[]})"), defaults.xj_number,
       defaults.xj_group_link, "FetchXJGroupCfg json parse error, "},
      {"content not JSON", GatewayReply::Ok(Answer("not json")), defaults.xj_number,
       defaults.xj_group_link, "FetchXJGroupCfg json parse error, "},
      {"number as text",
       GatewayReply::Ok(Answer(R"([{"xj_number":"123456789","xj_group_link":"x"}])")),
       defaults.xj_number, defaults.xj_group_link, "FetchXJGroupCfg json parse error, "},
      {"number too big", GatewayReply::Ok(Answer(R"([{"xj_number":1e30,"xj_group_link":"x"}])")),
       defaults.xj_number, defaults.xj_group_link, "FetchXJGroupCfg json parse error, "},
      {"negative number", GatewayReply::Ok(Answer(R"([{"xj_number":-5,"xj_group_link":"x"}])")),
       defaults.xj_number, defaults.xj_group_link, "FetchXJGroupCfg json parse error, "},
      {"link missing", GatewayReply::Ok(Answer(R"([{"xj_number":987654321}])")), "987654321",
       defaults.xj_group_link, "FetchXJGroupCfg json parse error, "},
      {"answer not JSON", GatewayReply::Ok("<html>"), defaults.xj_number, defaults.xj_group_link,
       "[FetchWmxRecall]: json parse fail, message: "},
      {"queue of another kind", GatewayReply::Ok(R"({"queue":"x"})"), defaults.xj_number,
       defaults.xj_group_link, "[FetchWmxRecall]: json parse fail, message: "},
      {"HTTP 500", GatewayReply::Status(500, "{}"), defaults.xj_number, defaults.xj_group_link,
       "[FetchWmxRecall]: curl request fail, error_code: 0, http_code: 500"},
      {"empty body", GatewayReply::Ok(""), defaults.xj_number, defaults.xj_group_link,
       "[FetchWmxRecall]: curl request fail, error_code: 0, http_code: 200"},
  };
  // Offset where the current case's log text begins. Several cases expect the same message, so a
  // search from the start of the file would be satisfied by a line from an earlier case.
  size_t logged = testing_support::ReadFile(base::Logger::Instance().native_path()).size();
  for (const auto& c : cases) {
    TestGateway gateway;
    gateway.Handle(kRecallPath, testing_support::Always(c.reply));
    // Rewrites the machine's settings so that this fetch goes to the case's gateway and not to the
    // fixture's gateway_.
    machine_.WriteMachineJson(gateway.AddToMachine(QuietFacts()));
    const XJGroupCfg group = FetchXJGroupCfg("");
    EXPECT_EQ(group.xj_number, c.number) << c.what;
    EXPECT_EQ(group.xj_group_link, c.link) << c.what;
    // Tests the first character, so "" skips the wait; there is no line to wait for.
    if (*c.log) {
      const std::string log = WaitForLog(c.log, logged);
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    }
    // Give the writer a moment, then remember how far the log went.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = testing_support::ReadFile(base::Logger::Instance().native_path());
    // An absent line cannot be waited for, which is why this check comes after the pause above. It
    // looks from the offset onwards, past the errors of earlier cases.
    if (!*c.log) {
      EXPECT_EQ(log.find("FetchXJGroupCfg json parse error", logged), std::string::npos) << c.what;
    }
    logged = log.size();
  }
}

// Two gateways are registered at once, and the registry value decides which of them gets the
// request.
TEST_F(RecallTest, TheDebugSwitchSendsTheRequestToTheTestHost) {
  TestGateway test_host;
  test_host.Handle(kRecallPath, testing_support::Always(GatewayReply::Ok(
                                    Answer(R"([{"xj_number":555000111,"xj_group_link":"x"}])"))));
  // The inner call adds the fixture's gateway as the normal host; the outer one, with true, adds
  // test_host as the test host beside it.
  machine_.WriteMachineJson(test_host.AddToMachine(gateway_.AddToMachine(QuietFacts()), true));
  ASSERT_TRUE(base::RegWriteQword(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvel\\Tolvane",
                                  L"api_debug_mode", 1));
  EXPECT_EQ(FetchXJGroupCfg("").xj_number, "555000111");
  EXPECT_EQ(test_host.Requests(kRecallPath).size(), 1u);
  // The normal host has no handler here, so its empty request list is the proof that it was not
  // asked first.
  EXPECT_TRUE(gateway_.Requests(kRecallPath).empty());
}

// Follows the fetched group from the request to the window's message handler, and checks that the
// handler runs on the thread that owns the window.
TEST_F(RecallTest, TheFetchedGroupReachesTheWindowOnlyAsAPostedMessage) {
  gateway_.Handle(kRecallPath, testing_support::Always(GatewayReply::Ok(
                                   Answer(R"([{"xj_number":222333444,"xj_group_link":"x"}])"))));
  UseProgramSkin();
  platform::KitDriver driver;
  TestWindow window(L"tolvan_install_messagebox.xml");
  window.Create(0, L"t", 0, 0);
  std::string number;
  std::thread::id handled_on;
  // Set before the fetch starts, so the message cannot arrive without a handler. Closing the
  // window here is what lets ShowModal return.
  window.on_message = [&](platform::WindowMessage& m) {
    handled_on = std::this_thread::get_id();
    // any_cast throws if the payload holds another type, so the sender has to post an XJGroupCfg
    // itself.
    number = std::any_cast<XJGroupCfg>(m.payload).xj_number;
    window.Close(0);
  };
  PostXJGroupCfgWhenFetched(window.GetHWND(), platform::WM_USER + 18);
  window.ShowModal();
  EXPECT_EQ(number, "222333444");
  // A default thread id stands for no thread, so this also fails if the handler never ran.
  EXPECT_EQ(handled_on, std::this_thread::get_id());
  EXPECT_TRUE(driver.failures().empty());

  // A window that closed before the answer: the result is dropped and logged.
  PostXJGroupCfgWhenFetched(window.GetHWND(), platform::WM_USER + 18);
  // The window is already closed at this point, so the result shows up as a log line; WaitForLog
  // is needed because the fetch ends in its own time.
  EXPECT_NE(WaitForLog("group config fetched after its window closed").find("window closed"),
            std::string::npos);
}

// Checks the verdict on each link and then the page that was really opened. A refused link does
// not mean that nothing opens: the default group link takes its place.
TEST_F(RecallTest, OnlyHttpsLinksOnTheGroupHostAreOpened) {
  const XJGroupCfg defaults;
  // The scheme must be https and the host must match in full, ended by "/" or "?". A longer host
  // name, a port, a user part before "@", the host name inside a path, a space and an empty link
  // are all refused.
  const struct {
    std::string link;
    bool trusted;
  } cases[] = {
      {"https://qun.messenger.quorvel.example/join?k=1", true},
      {"https://qun.messenger.quorvel.example?k=1", true},
      {"http://qun.messenger.quorvel.example/join?k=1", false},
      {"https://qun.messenger.quorvel.example.evil.example/join", false},
      {"https://qun.messenger.quorvel.example:8443/join", false},
      {"https://qun.messenger.quorvel.example@evil.example/join", false},
      {"https://evil.example/qun.messenger.quorvel.example", false},
      {"file:///etc/passwd", false},
      {"https://qun.messenger.quorvel.example/join?k=1 --new-window", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedGroupLink(c.link), c.trusted) << c.link;
    JoinXJGroup(c.link, false);
  }
  const auto opened = Records("opened_pages.jsonl");
  // One record per case, in the order of the calls, so the loop below can pair opened[i] with
  // cases[i].
  ASSERT_EQ(opened.size(), std::size(cases));
  for (size_t i = 0; i < opened.size(); ++i) {
    // The first two cases expect their own link, the other eight the default.
    EXPECT_EQ(opened[i]["url"], cases[i].trusted ? cases[i].link : defaults.xj_group_link)
        << cases[i].link;
  }
}

}  // namespace

}  // namespace ui
