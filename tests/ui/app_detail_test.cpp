// The app-detail request against the test gateway, its memory cache, its stored copy in
// Configs.db and its fallbacks.
#include <gtest/gtest.h>

#include "base/config_table.h"
#include "base/registry.h"
#include "ui/app_detail_fetcher.h"
#include "window_test_support.h"

namespace ui {

namespace {

using testing_support::GatewayReply;
using namespace ui_testing;
using namespace std::chrono_literals;

// Checks FetchAppDetail end to end against a test gateway, along with the JSON conversions beneath
// it. A case builds an app object, serves it as the gateway's answer, then looks at the returned
// detail, the recorded requests and the row in Configs.db. The order of sources is memory cache,
// gateway, stored copy, the last used only when an answer arrived but could not be read. The
// memory cache belongs to the process, so the expected request counts depend on which packages
// were already fetched.
constexpr const char* kPackage = "com.example.game";

// game_type is a double so that callers can pass fractions and values too large for an int.
// Without a developer the member is left out, not set to null.
nlohmann::json App(double game_type = 3, bool developer = true) {
  nlohmann::json app = {{"pkg_name", kPackage},
                        {"app_name", "示例游戏"},
                        {"icon", "https://cdn.example/icon.png"},
                        {"downloader_icon", "https://cdn.example/small.png"},
                        {"game_type", game_type}};
  if (developer) app["developer"] = "Quorvel Games";
  return app;
}

nlohmann::json With(nlohmann::json app, const std::string& key, nlohmann::json value) {
  app[key] = std::move(value);
  return app;
}

nlohmann::json Without(nlohmann::json app, const std::string& key) {
  app.erase(key);
  return app;
}

std::string Answer(const nlohmann::json& app) {
  return nlohmann::json{{"code", 0}, {"data", {{"apps", {{kPackage, app}}}}}}.dump();
}

class AppDetailTest : public WindowTest {
 protected:
  config_table::ConfigTable Store() {
    return config_table::ConfigTable(
        base::ProductPaths::Instance().GetAppDataDir(base::AppDataFolder::kDb) + L"\\Configs.db");
  }
  void Serve(GatewayReply reply) {
    gateway_.Handle(kAppDetailPath, testing_support::Always(reply));
  }
};

TEST_F(AppDetailTest, AGoodAnswerIsReturnedStoredAndCachedForTheProcess) {
  // The request always goes to the production host, also with the API debug switch on.
  nlohmann::json facts = gateway_.AddToMachine(QuietFacts());
  // Moves the test host away from the gateway, so a request that obeyed the debug switch would not
  // be recorded by gateway_ and the count below would fail.
  facts["services"]["gateway_test_host"] = "127.0.0.1:1";
  machine_.WriteMachineJson(facts);
  ASSERT_TRUE(base::RegWriteQword(base::HKEY_CURRENT_USER, L"SOFTWARE\\Quorvel\\Tolvane",
                                  L"api_debug_mode", 1));
  Serve(GatewayReply::Ok(Answer(App())));

  const std::optional<AppDetail> detail = FetchAppDetail(kPackage);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->app_name, "示例游戏");
  EXPECT_EQ(detail->downloader_icon, "https://cdn.example/small.png");
  EXPECT_EQ(detail->game_type, 3);
  EXPECT_EQ(detail->developer, "Quorvel Games");

  const auto requests = gateway_.Requests(kAppDetailPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Vuv-Access-Businessid"), "pc_wmx");
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["pkg_name"], kPackage);
  EXPECT_TRUE(body["env_info"].is_object());
  EXPECT_TRUE(body["env_info"].contains("cpu_core_number"));
  // Members in name order, compact.
  EXPECT_EQ(requests[0].body.rfind("{\"env_info\":{", 0), 0u) << requests[0].body;

  // The key is spelled out, not built with AppDetailCacheKey, so a change of its format, which
  // would orphan copies already stored, fails here.
  const auto row = Store().Get("tolvane.com.example.game.fetcher.cache.app_detail");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
  // Compared as parsed JSON: nlohmann treats the integer 3 and 3.0 as equal, so the row may hold
  // either.
  EXPECT_EQ(nlohmann::json::parse(row->value), App());

  // A second call sends no request.
  EXPECT_EQ(FetchAppDetail(kPackage), detail);
  EXPECT_EQ(gateway_.Requests(kAppDetailPath).size(), 1u);
}

TEST_F(AppDetailTest, FieldsAreReadByTheirKinds) {
  // 3.7 is cut to 3, while 4294967296.0 is 2^32, which does not fit a 32-bit int and must be
  // refused, not wrapped to 0. The developer may be missing, but one of the wrong type is refused.
  const struct {
    nlohmann::json app;
    std::optional<int> game_type;  // nothing: the app is refused
    bool developer;
  } cases[] = {
      {App(3.7), 3, true},
      {App(-2), -2, true},
      {App(1, false), 1, false},
      {App(4294967296.0), std::nullopt, true},
      {With(App(), "game_type", "3"), std::nullopt, true},
      {With(App(), "developer", 7), std::nullopt, true},
      {Without(App(), "icon"), std::nullopt, true},
      {nlohmann::json::array(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    AppDetail detail;
    detail.app_name = "left over";
    if (!c.game_type) {
      EXPECT_THROW(AppDetailFromJson(c.app, detail), nlohmann::json::exception) << c.app;
      continue;
    }
    AppDetailFromJson(c.app, detail);
    EXPECT_EQ(detail.game_type, *c.game_type) << c.app;
    EXPECT_EQ(detail.developer.has_value(), c.developer) << c.app;
    // Written back, an absent developer stays absent.
    EXPECT_EQ(AppDetailToJson(detail).contains("developer"), c.developer);
  }
}

TEST_F(AppDetailTest, AnUnusableAnswerFallsBackToTheStoredCopyAndAFailedRequestDoesNot) {
  // from_store matters only in the second loop. It is true where a non-empty body came with a
  // success status, however malformed, and false for an empty body, a status of 500 or a dropped
  // connection.
  const struct {
    GatewayReply reply;
    bool from_store;
  } cases[] = {
      {GatewayReply::Ok(nlohmann::json{{"data", {{"apps", {{"other.app", App()}}}}}}.dump()), true},
      {GatewayReply::Ok("{\"data\":{\"apps\":[]}}"), true},
      {GatewayReply::Ok("{\"data\":7}"), true},
      {GatewayReply::Ok("not json"), true},
      {GatewayReply::Ok(Answer(With(App(), "app_name", nullptr))), true},
      {GatewayReply::Ok("{}"), true},
      {GatewayReply::Ok(""), false},
      {GatewayReply::Status(500, Answer(App())), false},
      {GatewayReply::Close(), false},
  };
  // Without a stored copy every one of them gives nothing.
  for (const auto& c : cases) {
    Serve(c.reply);
    const std::optional<AppDetail> detail = FetchAppDetail("other.package");
    EXPECT_FALSE(detail) << c.reply.body;
  }
  // A copy stored by an earlier run serves when the answer came but is unusable.
  config_table::ConfigRecord row;
  row.key = AppDetailCacheKey("stored.package");
  row.value = AppDetailToJson({"stored.package", "已存", "i", "d", 2, std::nullopt}).dump();
  ASSERT_TRUE(Store().Set(row));
  // The nine replies run again for a package that has a stored copy, which makes 18 requests
  // together with the first loop.
  for (const auto& c : cases) {
    Serve(c.reply);
    const std::optional<AppDetail> detail = FetchAppDetail("stored.package");
    EXPECT_EQ(detail.has_value(), c.from_store) << c.reply.body;
    if (detail) {
      EXPECT_EQ(detail->app_name, "已存");
    }
  }
  // The fallback does not fill the memory cache: each of those calls asked the gateway.
  EXPECT_EQ(gateway_.Requests(kAppDetailPath).size(), 2 * std::size(cases));
}

TEST_F(AppDetailTest, AStoredCopyThatDoesNotReadGivesNothing) {
  config_table::ConfigRecord row;
  row.key = AppDetailCacheKey(kPackage);
  row.value = "{\"pkg_name\":1}";
  ASSERT_TRUE(Store().Set(row));
  // An answer without the app is what sends the fetch to the stored row; after a failed request
  // the row would not be read and the case would prove nothing.
  Serve(GatewayReply::Ok("{}"));
  EXPECT_FALSE(FetchAppDetail(kPackage));
}

TEST_F(AppDetailTest, AStalledGatewayEndsTheRequestInsteadOfHoldingTheWindowBack) {
  SetAppDetailTimeout(500ms);
  Serve(GatewayReply::Stall(30s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FetchAppDetail(kPackage));
  // The bound lies between the 500 ms timeout and the 30 s stall, so a slow machine still passes
  // but a fetch that waited for the gateway does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  gateway_.Stop();
}

}  // namespace

}  // namespace ui
