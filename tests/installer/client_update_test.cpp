/*
 * Sends the client-update request to a local gateway whose replies each test scripts, then checks
 * the returned info, the requests the gateway recorded, the exit and detail codes, the monitor
 * events and the log. The fixture prepares the machine and clears the codes, so a test first sets
 * its registry values and calls Serve, then makes the request, and only then reads the results.
 * The config and the log are shared by the whole process, which is why log checks look only at
 * text written after a remembered size. The record test at the end needs no gateway and checks the
 * JSON conversion alone.
 */
#include <gmock/gmock.h>

#include <cstdlib>

#include "base/curl_http.h"
#include "base/registry.h"
#include "client_update_fixture.h"
#include "installer/client_update_fetcher.h"
#include "installer/install_exit_code.h"
#include "zorvic/zorvic_client.h"

namespace client_update_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// The constant exists only for its initialiser, which registers the log environment during static
// initialisation; googletest deletes the object.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Passed as the pause between tries, so a test that uses up all fifteen libcurl tries does not
// spend 15 x 2 = 30 seconds waiting.
constexpr std::chrono::milliseconds kNoPause{0};

TEST_F(ClientUpdateTest, GoodAnswerIsReadFromTheExactRequest) {
  const std::wstring key = L"SOFTWARE\\Quorvel\\Tolvane";
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, key + L"\\Tolvane", L"Version", L"5.0.0");
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, L"Version", L"9.8.7.6");
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, key, L"ChannelId", 4321);
  Serve(testing_support::Always(
      GatewayReply::Ok(testing_support::ClientUpdateAnswer(nlohmann::json::array(
          {testing_support::ClientUpdateComponent("TolvaneStore", 1, "https://cdn.example/s.7z",
                                                  "ABCDEF", 1234, "5.0.1"),
           testing_support::ClientUpdateComponent("Image", 3, "https://cdn.example/i.7z", "0123",
                                                  99, "2.0")})))));

  const auto info = installer::RequestClientUpdateInfo();

  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(config().exit_code, 0);
  EXPECT_EQ(info->version, "1.2.3");
  EXPECT_FALSE(info->exp_id.has_value());
  ASSERT_EQ(info->components.size(), 2u);
  const data::Component& store = info->components[0];
  EXPECT_EQ(store.name, "TolvaneStore");
  EXPECT_EQ(store.type, 1);
  EXPECT_EQ(store.url, "https://cdn.example/s.7z");
  EXPECT_EQ(store.md5, "ABCDEF");
  EXPECT_EQ(store.size, 1234u);
  EXPECT_EQ(store.version, "5.0.1");
  EXPECT_EQ(info->components[1].name, "Image");

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  // The libcurl request must not carry this header at all, whereas the fallback client sends it
  // with an empty value.
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Vuv-Access-Businessid"), "pc_wmx");
  EXPECT_FALSE(r.FromFallbackClient());

  // Compact, keys in ascending order.
  const nlohmann::json body = nlohmann::json::parse(r.body);
  // nlohmann::json keeps object keys sorted, and dump() without an indent adds no spaces, so
  // parsing and dumping again gives the same bytes only if the body was sent in that form.
  EXPECT_EQ(body.dump(), r.body);
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(body.at("guid"), ZorvicClient::ZorvicDeviceId());
  EXPECT_EQ(body.at("scene"), 2);
  // The fixture's channel id is 0x100000BB9; without its upper 32 bits it is 0xBB9, which is 3001.
  // The registry's 4321 must not appear here.
  EXPECT_EQ(body.at("supply_channel"), 3001u);
  EXPECT_EQ(body.at("oem_type"), 0);
  const nlohmann::json& env = body.at("env_info");
  // Only some of the fields are looked at below, so the count is what notices a field that was
  // added or dropped elsewhere in env_info.
  EXPECT_EQ(env.size(), 28u);
  for (const char* key : {"client_type", "oem_type", "cpu_core_number", "physical_memory",
                          "is_auto_pre_download", "is_open_market", "vt_state", "hyperv_state"}) {
    EXPECT_TRUE(env.at(key).is_number_integer()) << key;
  }
  // A parsed non-negative number counts as both integer and unsigned, so the loop above lets -1
  // through while this one refuses a negative value.
  for (const char* key : {"max_disk_size", "wmx_install_time", "wmx_open_time"}) {
    EXPECT_TRUE(env.at(key).is_number_unsigned()) << key;
  }
  EXPECT_EQ(env.at("client_type"), -1);
  EXPECT_GE(env.at("vt_state"), -1);  // probed: -1 unknown vendor, 0 off, 1 on
  EXPECT_LE(env.at("vt_state"), 1);
  EXPECT_EQ(env.at("guid"), ZorvicClient::ZorvicDeviceId());
  EXPECT_EQ(env.at("tolvane_version"), "5.0.0");
  EXPECT_EQ(env.at("main_version"), "9.8.7.6");
  EXPECT_EQ(env.at("media_channel"), "4321");
  EXPECT_EQ(env.at("login_openid"), "");

  EXPECT_EQ(sink_.Events("cgi_monitor").size(), 1u);
  // The retry line is logged for a successful try as well, so one good request still leaves one
  // such line, with code 200.
  EXPECT_THAT(LogSinceStart("retry update api"),
              HasSubstr("retry update api, http code: 200 error code: 0"));
}

TEST_F(ClientUpdateTest, ApiDebugModeUsesTheTestHost) {
  nlohmann::json facts = gateway_.AddToMachine(TempMachine::DefaultFacts(), /*as_test_host=*/true);
  // The ordinary host now points at a port where the gateway does not listen, so a request that
  // ignored the debug mode would not be recorded.
  facts["services"]["gateway_host"] = "127.0.0.1:1";
  // This replaces the facts written by the fixture's constructor, and has to happen before the URL
  // is built.
  machine_.WriteMachineJson(facts);
  base::RegWriteQword(base::HKEY_CURRENT_USER, L"SOFTWARE\\Quorvel\\Tolvane", L"api_debug_mode", 1);
  Serve(testing_support::Always(GatewayReply::Ok(GoodAnswer())));

  EXPECT_EQ(installer::ClientUpdateUrl(), "https://" + gateway_.host() + "/v3/pcwmx_client_update");
  EXPECT_TRUE(installer::RequestClientUpdateInfo(kNoPause).has_value());
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ClientUpdateTest, FailedAndEmptyAnswersAreRetriedUntilOneSucceeds) {
  int served = 0;
  // The index counts requests from 0, so the first three tries fail in three different ways and
  // the fourth is the first to succeed. That gives the four requests and four monitor events
  // expected below.
  Serve([&](const RecordedRequest&, int index) {
    ++served;
    if (index == 0) return GatewayReply::Status(500, "busy");
    if (index == 1) return GatewayReply::Ok("");  // 200 with an empty body is a failure too
    if (index == 2) return GatewayReply::Close();
    return GatewayReply::Ok(GoodAnswer());
  });
  const auto info = installer::RequestClientUpdateInfo(std::chrono::milliseconds(10));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(config().exit_code, 0);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_FALSE(r.FromFallbackClient());
  EXPECT_EQ(sink_.Events("cgi_monitor").size(), 4u);
  const std::string log = LogSinceStart("http code: 200 error code: 0");
  EXPECT_THAT(log, HasSubstr("retry update api, http code: 500 error code: 0"));
  EXPECT_THAT(log, HasSubstr("retry update api, http code: 200 error code: 0"));
  // This line belongs to the point where the libcurl tries are used up, so a success on the fourth
  // try must leave it out.
  EXPECT_THAT(log, Not(HasSubstr("curl post error")));
}

TEST_F(ClientUpdateTest, FallbackClientAnswersAfterFifteenFailedTries) {
  // The first script answers libcurl and the second the fallback client. A closed connection
  // brings no HTTP status, so the failure shows up as status 0 with a nonzero libcurl error.
  Serve(testing_support::ByClient(testing_support::Always(GatewayReply::Close()),
                                  testing_support::Always(GatewayReply::Ok(GoodAnswer()))));

  const auto info = installer::RequestClientUpdateInfo(kNoPause);

  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->components.size(), 1u);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 16u);
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(requests[i].FromFallbackClient()) << i;
  const RecordedRequest& fallback = requests[15];
  EXPECT_TRUE(fallback.FromFallbackClient());
  // The fallback must send the very same bytes as the first libcurl try, not a body with other
  // content or key order.
  EXPECT_EQ(fallback.body, requests[0].body);
  EXPECT_EQ(fallback.Header("User-Agent"), "tolvane_install");
  EXPECT_EQ(fallback.Header("Content-Type"), "");  // the engine passes an empty type
  EXPECT_EQ(fallback.Header("Content-Length"), std::to_string(fallback.body.size()));
  EXPECT_EQ(fallback.Header("Vuv-Access-Businessid"), "pc_wmx");

  // An answer from the fallback makes the whole request a success, so the exit code stays 0 even
  // though the details of the libcurl failure are kept.
  EXPECT_EQ(config().exit_code, 0);
  EXPECT_EQ(config().detail_code_0, 0);
  EXPECT_NE(config().detail_code_1, 0);  // the last libcurl error stays
  // Fallback requests are reported too: 15 libcurl tries and 1 fallback make 16 events.
  EXPECT_EQ(sink_.Events("cgi_monitor").size(), 16u);
  const std::string log = LogSinceStart("curl post error");
  EXPECT_THAT(log, HasSubstr("curl post error, httpcode 0, errorcode " +
                             std::to_string(config().detail_code_1)));
  EXPECT_THAT(log, Not(HasSubstr("winhttp post error")));
}

TEST_F(ClientUpdateTest, BothClientsFailingGivesExitCodeOneWithAllFourDetails) {
  // Different statuses show which client filled which detail: codes 0 and 1 hold libcurl's HTTP
  // status and error, codes 2 and 3 the fallback's. Both errors are 0 because each server reply
  // did arrive.
  Serve(testing_support::ByClient(testing_support::Always(GatewayReply::Status(503, "busy")),
                                  testing_support::Always(GatewayReply::Status(502, "bad"))));

  EXPECT_FALSE(installer::RequestClientUpdateInfo(kNoPause).has_value());

  EXPECT_EQ(Requests().size(), 16u);
  EXPECT_EQ(config().exit_code, installer::kExitClientUpdateRequestFailed);
  EXPECT_EQ(config().detail_code_0, 503);
  EXPECT_EQ(config().detail_code_1, 0);
  EXPECT_EQ(config().detail_code_2, 502);
  EXPECT_EQ(config().detail_code_3, 0);
  const std::string log = LogSinceStart("winhttp post error");
  EXPECT_THAT(log, HasSubstr("curl post error, httpcode 503, errorcode 0"));
  EXPECT_THAT(log, HasSubstr("winhttp post error, httpcode 502, errorcode 0"));
}

// One answer body and its expected fate. The accepted flag also decides the expected exit code,
// and logs_parse_failure separates bodies that fail while being parsed or converted from those
// refused without a parse message.
struct AnswerCase {
  const char* name;
  std::string body;
  bool accepted;
  bool logs_parse_failure;
};

TEST_F(ClientUpdateTest, AnswersAreAcceptedOrRefusedByTheirContent) {
  // The size is written as 512.0, so the accepted row that uses this component also shows that a
  // whole number in float form is a valid size.
  const std::string component =
      R"({"name":"S","type":1,"url":"u","md5":"m","size":512.0,"version":"1"})";
  // The code is judged before the data: code 1001 without data is refused with no parse message,
  // while code 0 without data logs one. The range rows need values that cannot fit, such as 1e30
  // against a 64-bit limit of about 1.8e19, and 3e9 against a 32-bit limit of 2147483647.
  const AnswerCase cases[] = {
      {"good", GoodAnswer(), true, false},
      {"code as float", R"({"code":0.0,"data":{"version":"1","components":[)" + component + "]}}",
       true, false},
      {"code as text", R"({"code":"0","data":{"version":"1","components":[)" + component + "]}}",
       false, false},
      {"code not 0", R"({"code":1001,"msg":"denied"})", false, false},
      {"code missing", R"({"data":{"version":"1","components":[)" + component + "]}}", false,
       false},
      {"empty components", R"({"code":0,"data":{"version":"1","components":[]}})", false, false},
      {"broken JSON", R"({"code":0,"data":)", false, true},
      {"not an object", R"([1,2])", false, true},
      {"data missing", R"({"code":0})", false, true},
      {"exp_id null",
       R"({"code":0,"data":{"version":"1","exp_id":null,"components":[)" + component + "]}}", false,
       true},
      {"size as text",
       R"({"code":0,"data":{"version":"1","components":[{"name":"S","type":1,"url":"u","md5":"m","size":"15","version":"1"}]}})",
       false, true},
      {"type as boolean",
       R"({"code":0,"data":{"version":"1","components":[{"name":"S","type":true,"url":"u","md5":"m","size":1,"version":"1"}]}})",
       false, true},
      {"components not an array", R"({"code":0,"data":{"version":"1","components":{}}})", false,
       true},
      {"size beyond 64 bits",
       R"({"code":0,"data":{"version":"1","components":[{"name":"S","type":1,"url":"u","md5":"m","size":1e30,"version":"1"}]}})",
       false, true},
      {"negative size with a fraction",
       R"({"code":0,"data":{"version":"1","components":[{"name":"S","type":1,"url":"u","md5":"m","size":-1.5,"version":"1"}]}})",
       false, true},
      {"type beyond 32 bits",
       R"({"code":0,"data":{"version":"1","components":[{"name":"S","type":3e9,"url":"u","md5":"m","size":1,"version":"1"}]}})",
       false, true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The exit code and the log carry over from row to row, so both are given a new starting point
    // here; otherwise one refused answer would colour the next row's result.
    config().exit_code = 0;
    const size_t log_before = ReadLog().size();
    Serve(testing_support::Always(GatewayReply::Ok(c.body)));
    const auto info = installer::RequestClientUpdateInfo(kNoPause);
    EXPECT_EQ(info.has_value(), c.accepted);
    EXPECT_EQ(config().exit_code, c.accepted ? 0 : installer::kExitClientUpdateAnswerUnusable);
    // A refused answer that logs does so after the retry line; wait for the line expected last.
    const std::string log =
        LogSince(log_before, c.logs_parse_failure ? "json parse fail, " : "retry update api");
    // Comparing presence with the flag checks both directions, so an unexpected parse message
    // fails a row just as a missing one does.
    EXPECT_EQ(log.find("json parse fail, ") != std::string::npos, c.logs_parse_failure) << log;
  }
}

TEST(ClientUpdateRecordsTest, JsonFormRoundTripsAndKeepsTheOptionalExperimentId) {
  data::ClientUpdateInfo info;
  info.version = "2";
  // The values follow the member order of Component, where 512 is the size and 3 the type, as the
  // dump below shows. Reordering those members would change what this line means.
  info.components.push_back({512, 3, "Image", "https://x/i.7z", "AB", "1.1"});
  const nlohmann::json without = info;
  // An unset experiment id leaves its key out instead of writing null, which matters because the
  // reader refuses an answer whose exp_id is null.
  EXPECT_EQ(
      without.dump(),
      R"({"components":[{"md5":"AB","name":"Image","size":512,"type":3,"url":"https://x/i.7z","version":"1.1"}],"version":"2"})");
  info.exp_id = "exp-7";
  const data::ClientUpdateInfo back = ClientUpdateInfoFromJson(nlohmann::json(info));
  EXPECT_EQ(back.exp_id, "exp-7");
  EXPECT_EQ(back.components.at(0).size, 512u);
  EXPECT_EQ(back.components.at(0).type, 3);
  // Here the required version is missing, and the reader reports that by throwing, not by filling
  // in a default.
  EXPECT_THROW(ClientUpdateInfoFromJson(nlohmann::json::parse(R"({"components":[]})")),
               nlohmann::json::exception);
}

TEST_F(ClientUpdateTest, BodyThatIsNotValidUtf8FailsBeforeAnythingIsSent) {
  // The gateway would answer well, so a failed request with nothing recorded can only have stopped
  // before sending.
  Serve(testing_support::Always(GatewayReply::Ok(GoodAnswer())));
  // A device-identity library whose id is not UTF-8 puts its bytes into env_info.
  const auto install = machine_.root() / "drives/C/Program Files/Quorvel/Tolvane";
  std::filesystem::create_directories(install);
  // The library has to be in the install folder before the request gathers its device facts. In
  // its default mode nlohmann's dump() throws on text that is not valid UTF-8, which is the
  // failure logged below.
  std::filesystem::copy_file(PELTO_NOT_UTF8, install / "pelto.dll");
  const auto info = installer::RequestClientUpdateInfo(kNoPause);
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(config().exit_code, installer::kExitRequestBodyInvalid);
  EXPECT_TRUE(Requests().empty());
  // Monitor events go with requests, so a body that was never sent leaves none.
  EXPECT_TRUE(sink_.Events("cgi_monitor").empty());
  EXPECT_THAT(LogSinceStart("post data json dump fail"),
              HasSubstr("post data json dump fail, message: "));
}

}  // namespace
}  // namespace client_update_test
