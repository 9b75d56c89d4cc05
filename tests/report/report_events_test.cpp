// The installer's events as the collector receives them: every key of each event and the values
// of the keys the event and its common parameters own, after the whole start-up of the report
// parameters, and the precedence of the parameter sources.
#include "report/report_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/cgi_monitor.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "report/param_getters.h"
#include "report/report_context.h"
#include "report/report_params.h"
#include "report/ui_report_events.h"
#include "support/reports.h"
#include "support/temp_machine.h"
#include "zorvic/zorvic_client.h"

namespace report {

namespace {

using nlohmann::json;
using testing_support::ParamsInclude;
using testing_support::TempMachine;
using testing_support::TestCollector;
using testing_support::Travelled;
using Keys = std::set<std::string>;

// The key that holds the ExperimentId written by the fixture, and under whose Env subkey the
// start-up stores the machine id.
const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";

// The installer's ten common keys.
const Keys kInstallerCommon = {
    "appid",       "apptype",     "channel_id", "build_id",    "installer_version",
    "from_source", "new_install", "exp_id",     "sdk_product", "engine_type"};
// The client's common parameters: the eighteen of the start-up and the machine id.
const Keys kClientCommon = {"architecture",
                            "biz_id",
                            "cpu_core_number",
                            "logic_cpu_core_number",
                            "windows_manufacturer",
                            "guid",
                            "locale",
                            "system_type",
                            "system_version",
                            "physical_memory",
                            "session_id",
                            "install_source",
                            "cpu_vendor",
                            "cpu_model",
                            "laptop",
                            "ac_status",
                            "power_strategy",
                            "opengl_demo_enable",
                            "A3"};
// What the client adds to each report as it is made. A3 also stands in kClientCommon; in a set the
// overlap does no harm.
const Keys kGenerated = {"event_time",   "event_code", "seq", "log_version", "log_id",
                         "report_count", "platform",   "A3",  "A34",         "A99",
                         "A100",         "A50",        "A67", "A88"};
// Parameters whose values come from getter functions. The start-up test compares this set with the
// getters registered at the client, and the other tests use it to build the full key set of a
// report, so a getter that is added or removed must be mirrored here or nearly every test in this
// file fails.
const Keys kGetters = {"main_version",
                       "nuvo_version",
                       "applet_version",
                       "tolvane_version",
                       "image_version",
                       "client_type",
                       "hyperv_enable",
                       "vt_enable",
                       "media_channel",
                       "exp_id",
                       "dpi",
                       "screen_inch",
                       "resolution",
                       "imei",
                       "login_openid",
                       "login_type",
                       "region",
                       "memory_avail_phys",
                       "graphics_type",
                       "graphics_vendor",
                       "opengl_version",
                       "graphics_driver_version",
                       "graphics_driver_publish_date",
                       "graphics_card_count",
                       "second_graphics_type",
                       "second_graphics_vendor",
                       "second_graphics_driver_version",
                       "second_graphics_driver_publish_date",
                       "vdi_disc_type",
                       "cpu_special_instruction",
                       "security_software_type",
                       "p36",
                       "is_system_tray_mode"};

// Every key a report carries: its own, the installer's common keys when it takes them, and what
// the client adds.
Keys AllKeys(const Keys& own, bool installer_common = true) {
  // The union counts a shared name once: exp_id is both an installer key and a getter, and A3 is
  // both a client key and a generated one. With `installer_common` false, exp_id is therefore
  // still expected, because the getter supplies it.
  Keys keys = own;
  if (installer_common) keys.insert(kInstallerCommon.begin(), kInstallerCommon.end());
  for (const Keys* added : {&kClientCommon, &kGenerated, &kGetters}) {
    keys.insert(added->begin(), added->end());
  }
  return keys;
}

// Comparing this set for equality finds unexpected keys as well as missing ones, which
// ParamsInclude alone does not.
Keys KeysOf(const json& report) {
  Keys keys;
  for (const auto& [key, value] : report["params"].items()) keys.insert(key);
  return keys;
}

// Facts that the expectations below depend on. A screen of 344 by 194 mm has a diagonal of about
// 394.9 mm, or 15.5 inches, which is the screen_inch checked later; the pixel size gives the
// resolution "1920x1080". The hypervisor makes both virtualisation states 1.
json Facts() {
  json facts = TempMachine::DefaultFacts();
  facts["opengl"] = nullptr;
  facts["locale"] = "zh-CN";
  facts["hypervisor_present"] = true;
  facts["screen"] = {{"width", 1920}, {"height", 1080}, {"width_mm", 344}, {"height_mm", 194}};
  return facts;
}

// The values differ from one another so that a mix-up of two fields shows. The channel id is 2^32
// + 1, which would turn into 1 if it passed through 32 bits, and the negative detail codes show
// that signs survive. The experiment id "cfg-exp" differs from the registry's "reg-exp", so a test
// can tell which source won.
ReportContext Context() {
  ReportContext c;
  c.app_id = "com.tolvane.app";
  c.app_type = 3;
  c.channel_id = 4294967297ULL;
  c.build_id = 12;
  c.version = "2.0.0.1";
  c.from_source = R"({"channel_id":1,"source_trace"="a&b"})";
  c.exp_id = "cfg-exp";
  c.sdk_product = "sdk";
  c.engine_type = 2;
  // Reported as error_code "2", even by a download that completed.
  c.exit_code = 2;
  c.detail_code_0 = 1;
  c.detail_code_1 = -2;
  c.detail_code_2 = 3;
  c.detail_code_3 = -4;
  c.error_message = "m0";
  c.error_message_1 = "m1";
  c.error_message_2 = "m2";
  c.current_component = "TolvaneStore";
  // Divided by 10000 with the fraction dropped: 12345.6789 becomes the "12345" expected as
  // duration_time.
  c.install_duration = 123456789;  // 12345 ms
  // Makes the desktop_link_option of the custom card report its setup as "disable".
  c.create_desktop_link = 0;
  return c;
}

// The installer's common keys as the context above gives them. exp_id is left out: the getter
// of that name wins.
const json kCommonValues = {{"appid", "com.tolvane.app"},
                            {"apptype", "3"},
                            {"channel_id", "4294967297"},
                            {"build_id", "12"},
                            {"installer_version", "2.0.0.1"},
                            {"from_source", Travelled(R"({"channel_id":1,"source_trace"="a&b"})")},
                            {"new_install", "1"},
                            {"sdk_product", "sdk"},
                            {"engine_type", "2"}};

// Gives each test a machine, a collector and a complete start-up of the report parameters. The
// members are built before the constructor body runs, so the registry writes and InitParams
// already act on the described machine and the collector is there for the first report. Members
// are destroyed in reverse order, so the machine outlives the collector.
class ReportEventsTest : public ::testing::Test {
 protected:
  ReportEventsTest() {
    base::ProductPaths::Instance().Init(L"Tolvane");
    // Written before InitParams, so the start-up and each later report find the same experiment
    // id.
    base::RegWriteString(base::HKEY_LOCAL_MACHINE, kProductKey, L"ExperimentId", L"reg-exp");
    // Returns a copy made under the lock, so a report sees one consistent context even when
    // SetInstallUi changes it from the test. The lambda holds `this`, which ties it to the life of
    // the fixture.
    SetReportContextSource([this] {
      std::lock_guard lock(mutex_);
      return context_;
    });
    param::InitParams();
  }
  // Clears the source before `mutex_` and `context_` are destroyed; a report made later would
  // otherwise call into a dead fixture.
  ~ReportEventsTest() override { SetReportContextSource(nullptr); }

  // Takes the same lock as the context source. Reports made before the call are expected to keep
  // their old page, as the exposure test shows.
  void SetInstallUi(int32_t install_ui) {
    std::lock_guard lock(mutex_);
    context_.install_ui = install_ui;
  }

  // Declared first because the collector and the start-up need the machine to exist.
  TempMachine machine_{Facts()};
  TestCollector collector_;
  std::mutex mutex_;
  ReportContext context_ = Context();
};

// The meaning of "result" depends on the event. For the download and install stages "0" is
// success, "-1" a failure and "-2" a removal. For the store launch and the self-update it is the
// flag that was passed, so a launch reported with false gives "0" and an update reported with true
// gives "1".
TEST_F(ReportEventsTest, StageResultsCarryTheirKeysAndTheCommonOnes) {
  ReportDownloadComplete();
  // The stage number chooses the event: 5 gives installer_install_complete, while 3 in the next
  // call gives installer_download_complete.
  ReportInstallFailed(5);   // the install stage had begun
  ReportInstallRemoved(3);  // stopped while downloading
  ReportLaunchStore(false, "tolvane://client/windowActive?a=b");
  ReportSelfUpdate(1, true);

  const auto reports = collector_.WaitForReports(5);
  ASSERT_EQ(reports.size(), 5u);
  const struct {
    const char* code;
    json own;
  } expected[] = {
      {"installer_download_complete", {{"error_code", "2"}, {"result", "0"}}},
      {"installer_install_complete", {{"error_code", "2"}, {"result", "-1"}}},
      {"installer_download_complete", {{"error_code", "2"}, {"result", "-2"}}},
      {"installer_launch_store",
       {{"result", "0"}, {"protocol", Travelled("tolvane://client/windowActive?a=b")}}},
      {"installer_update", {{"update_step", "1"}, {"result", "1"}}},
  };
  for (const auto& e : expected) {
    // Reports are found by code and own values rather than by position, so their order of arrival
    // does not matter. The code alone would not do, since two of the five are
    // installer_download_complete and only the results "0" and "-2" tell them apart.
    const auto match = std::find_if(reports.begin(), reports.end(), [&](const json& r) {
      return r["code"] == e.code && ParamsInclude(r["params"], e.own);
    });
    // Has to stop the test here, because the lines below dereference `match`.
    ASSERT_NE(match, reports.end()) << e.code << " " << e.own;
    // The event's own keys are taken from the expected values, so a key added to an event needs
    // only a new entry in the table.
    Keys own;
    for (const auto& [key, value] : e.own.items()) own.insert(key);
    EXPECT_EQ(KeysOf(*match), AllKeys(own)) << e.code;
    EXPECT_TRUE(ParamsInclude((*match)["params"], kCommonValues)) << e.code;
    // Checked apart from kCommonValues because the context's "cfg-exp" must not be what arrives.
    EXPECT_EQ((*match)["params"]["exp_id"], "reg-exp") << e.code;
  }
}

TEST_F(ReportEventsTest, AnErrorCarriesEveryDetail) {
  // One key clashes with an installer common key and one clashes with nothing. The first must be
  // overwritten by the context's value, the second must arrive as it is.
  base::ReportParams caller{{"appid", "the caller's"}, {"extra", "kept"}};
  ReportInstallError(caller);
  const auto reports = collector_.WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["code"], "qv_error");
  // The first two entries are supplied by ReportInstallError itself, "extra" comes from the caller
  // and the rest from the context.
  const json details = {{"page_id", "popup_install"},
                        {"card_id", "installing_card"},
                        {"current_component", "TolvaneStore"},
                        {"error_code", "2"},
                        {"detail_code_0", "1"},
                        {"detail_code_1", "-2"},
                        {"detail_code_2", "3"},
                        {"detail_code_3", "-4"},
                        {"error_message", "m0"},
                        {"error_message_1", "m1"},
                        {"error_message_2", "m2"},
                        {"duration_time", "12345"},
                        {"extra", "kept"}};
  Keys own;
  for (const auto& [key, value] : details.items()) own.insert(key);
  EXPECT_EQ(KeysOf(reports[0]), AllKeys(own));
  EXPECT_TRUE(ParamsInclude(reports[0]["params"], details));
  EXPECT_TRUE(ParamsInclude(reports[0]["params"], kCommonValues));  // the caller's appid lost
}

// Showing or hiding a card sends one report for each element on it. The installing card has four
// elements, so its start and its end give 8 reports; the custom card adds 4 and the SDK page's
// card 1, which makes 13. The unknown card name at the end adds none, and the exact count would
// reveal it if it did.
TEST_F(ReportEventsTest, ACardExposureAndItsEnd) {
  ReportInstallingCardExposure(true);
  ReportInstallingCardExposure(false);
  ReportCurrentCardExposureEnd("custom_install_card", false);
  // Changes the page for the calls that follow: installing_card is then reported under
  // popup_sdk_install, as one report with the element none_element instead of four.
  SetInstallUi(1);
  ReportCurrentCardExposureEnd("installing_card", false);   // the SDK page's card
  ReportCurrentCardExposureEnd("install_start_car", true);  // no such card: nothing

  const auto reports = collector_.WaitForReports(13);
  ASSERT_EQ(reports.size(), 13u);
  struct Expected {
    const char* code;
    json own;
  };
  const json installing = {{"page_id", "popup_install"}, {"card_id", "installing_card"}};
  // The end of the custom card carries neither error_code nor duration_time; three of its elements
  // carry the state of their option in "setup".
  const json custom = {{"page_id", "popup_install"}, {"card_id", "custom_install_card"}};
  const json end = {{"error_code", "2"}, {"duration_time", "12345"}};
  // `base` is taken by value, so the shared pieces stay as they are. Keys in `more` replace those
  // in `base`; the last expected row relies on this to change its page_id.
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  std::vector<Expected> expected;
  // The start and the end of the installing card list the same elements. Only the end adds the
  // error code and the duration, and only the two buttons carry "legacy".
  for (bool start : {true, false}) {
    const json extra = start ? json::object() : end;
    const char* code = start ? "qv_imp" : "qv_imp_end";
    expected.push_back(
        {code, with(with(installing, extra), {{"element_id", "close_btn"}, {"legacy", "0"}})});
    expected.push_back(
        {code, with(with(installing, extra), {{"element_id", "mini_btn"}, {"legacy", "0"}})});
    expected.push_back({code, with(with(installing, extra), {{"element_id", "feedback_icon"}})});
    expected.push_back({code, with(with(installing, extra), {{"element_id", "feedback_label"}})});
  }
  expected.push_back({"qv_imp_end", with(custom, {{"element_id", "browse_btn"}})});
  expected.push_back(
      {"qv_imp_end", with(custom, {{"element_id", "start_menu_option"}, {"setup", "enable"}})});
  expected.push_back(
      {"qv_imp_end", with(custom, {{"element_id", "desktop_link_option"}, {"setup", "disable"}})});
  expected.push_back(
      {"qv_imp_end", with(custom, {{"element_id", "auto_start_option"}, {"setup", "enable"}})});
  expected.push_back({"qv_imp_end", with(with(installing, end), {{"page_id", "popup_sdk_install"},
                                                                 {"element_id", "none_element"}})});
  for (const auto& e : expected) {
    // ParamsInclude accepts a report that has more keys than asked for. The key comparison at the
    // end of the loop then rejects extras, such as a "legacy" on one of the feedback elements.
    const auto match = std::find_if(reports.begin(), reports.end(), [&](const json& r) {
      return r["code"] == e.code && ParamsInclude(r["params"], e.own);
    });
    ASSERT_NE(match, reports.end()) << e.code << " " << e.own;
    Keys own;
    for (const auto& [key, value] : e.own.items()) own.insert(key);
    EXPECT_EQ(KeysOf(*match), AllKeys(own)) << e.code << " " << e.own;
  }
}

TEST_F(ReportEventsTest, ConfirmingTheExitBoxCarriesTheDuration) {
  // Left empty, so all keys beyond the common ones must come from ReportBoxClick. The error code
  // and the duration are taken from the context.
  base::ReportParams own;
  ReportBoxClick("quit_install_card", "installing_card", "confirm_btn", own);
  const auto reports = collector_.WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["code"], "qv_clck");
  const json box = {{"page_id", "popup_install"},  {"card_id", "quit_install_card"},
                    {"element_id", "confirm_btn"}, {"source_card_id", "installing_card"},
                    {"error_code", "2"},           {"duration_time", "12345"}};
  EXPECT_EQ(KeysOf(reports[0]), AllKeys({"page_id", "card_id", "element_id", "source_card_id",
                                         "error_code", "duration_time"}));
  EXPECT_TRUE(ParamsInclude(reports[0]["params"], box));
}

TEST_F(ReportEventsTest, RequestMonitoringOnSuccessAndOnFailure) {
  // One record serves both calls, so the differences between the two reports come from the
  // responses alone.
  const base::CgiMonitorRecord record("https://gateway.example/v3/pcwmx_client_update",
                                      R"({"channel_id":1})");
  base::HttpResponse ok;
  ok.http_code = 200;
  ok.body = "{}";
  base::ReportCgiMonitor(record, ok);
  // Only the HTTP code, body and header are set. The error code keeps its default, which is
  // expected as "0" although the request counts as failed.
  base::HttpResponse failed;
  failed.http_code = 502;
  failed.body = "bad gateway";
  // The cookie must not leave the machine: the expected header keeps the field name and has
  // "[removed]" for its value.
  failed.header = "HTTP/1.1 502 Bad Gateway\r\nSet-Cookie: sid=s3cr3t\r\n\r\n";
  base::ReportCgiMonitor(record, failed);

  const auto reports = collector_.WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  // A success sends just these four keys. The value of cgi_request_comsume is not compared, only
  // its presence.
  const Keys brief = {"cgi_request_url", "cgi_request_method", "cgi_request_comsume",
                      "cgi_request_result"};
  Keys full = brief;
  full.insert({"cgi_request_body", "cgi_request_http_code", "cgi_request_error_code",
               "cgi_request_response_body", "cgi_request_response_header"});
  for (const auto& r : reports) {
    ASSERT_EQ(r["code"], "cgi_monitor");
    // Each report is judged by its own result, so the two may arrive in either order.
    const bool success = r["params"]["cgi_request_result"] == "0";
    // Without the installer's common keys, exp_id is still in the expected set, through the
    // getters.
    EXPECT_EQ(KeysOf(r), AllKeys(success ? brief : full, false));  // no installer common keys
    EXPECT_TRUE(ParamsInclude(
        r["params"], {{"cgi_request_url", "https://gateway.example/v3/pcwmx_client_update"},
                      {"cgi_request_method", "Post"}}));
    if (!success) {
      EXPECT_TRUE(ParamsInclude(
          r["params"], {{"cgi_request_result", "-1"},
                        {"cgi_request_body", R"({"channel_id":1})"},
                        {"cgi_request_http_code", "502"},
                        {"cgi_request_error_code", "0"},
                        {"cgi_request_response_body", "bad gateway"},
                        {"cgi_request_response_header",
                         Travelled("HTTP/1.1 502 Bad Gateway\r\nSet-Cookie: [removed]\r\n\r\n")}}));
    }
  }
}

TEST_F(ReportEventsTest, LaterSourcesWinOverEarlierOnes) {
  // Event keys named like an installer common key, a client common key, a generated key and
  // getters.
  base::ReportParams own{{"appid", "mine"}, {"locale", "mine"},     {"seq", "mine"},
                         {"A3", "mine"},    {"resolution", "mine"}, {"exp_id", "mine"},
                         {"kept", "mine"}};
  ReportClick("install_start_card", "terms_label", own);
  const auto reports = collector_.WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  const json& p = reports[0]["params"];
  // Shows the first step of the order: the installer's common keys replace the event's own. Each
  // later source in turn replaces what is there, and a key such as "kept" that no source knows
  // passes through.
  EXPECT_EQ(p["appid"], "com.tolvane.app");  // AddCommonReportParams
  EXPECT_EQ(p["locale"], "zh-CN");           // the client's common parameters
  EXPECT_EQ(p["seq"], "0");                  // generated: the process's first report
  EXPECT_EQ(p["A3"], ZorvicClient::ZorvicDeviceId());
  EXPECT_EQ(p["A50"], p["A3"]);
  EXPECT_EQ(p["resolution"], "1920x1080");  // the getters win over everything
  EXPECT_EQ(p["exp_id"], "reg-exp");        // over the configuration's experiment id too
  EXPECT_EQ(p["kept"], "mine");
  EXPECT_TRUE(ParamsInclude(p, {{"platform", "win"},
                                {"log_version", "1.1.2.3"},
                                {"A99", "Y"},
                                {"report_count", "0"},
                                {"event_code", "qv_clck"},
                                {"screen_inch", "15.5"},
                                {"guid", ZorvicClient::ZorvicDeviceId()}}));
  EXPECT_EQ(p["A34"], p["event_time"]);
}

TEST_F(ReportEventsTest, StartUpConfiguresTheClientAndCachesTheProbes) {
  // The fixture has already run InitParams, so this is the id the start-up is expected to have
  // stored in both hives.
  const std::string guid = ZorvicClient::ZorvicDeviceId();
  for (auto hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
    EXPECT_EQ(base::RegReadString(hive, kProductKey + L"\\Env", L"svid", L""),
              base::Utf8ToWide(guid));
  }
  EXPECT_EQ(ZorvicClient::config().app_key, "4PUM7BXH197MMDB4");
  EXPECT_EQ(ZorvicClient::config().db_path,
            "C:\\Users\\tester\\AppData\\Roaming\\Quorvel\\Tolvane\\db");
  EXPECT_FALSE(ZorvicClient::config().enable_debug);
  // Whole sets are compared, so a parameter that the start-up no longer sets fails here, and so
  // does a new one that is missing from kClientCommon.
  Keys common;
  for (const auto& [key, value] : ZorvicClient::common_params()) common.insert(key);
  EXPECT_EQ(common, kClientCommon);
  Keys getters;
  // Only the names are collected; no getter is called.
  for (const auto& [key, getter] : ZorvicClient::common_param_getters()) getters.insert(key);
  EXPECT_EQ(getters, kGetters);

  // The probe thread writes the virtualisation caches about half a second after start-up; a
  // running hypervisor makes both 1.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An empty state means that the probe has not written yet. The loop ends as soon as VtState
  // appears, or after ten seconds, when the checks below fail instead of the test hanging. It
  // waits for VtState alone, so the check of HyperVState relies on that value being written by
  // then.
  while (param::GetVtState().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(param::GetHyperVState(), "1");
  EXPECT_EQ(param::GetVtState(), "1");
}

}  // namespace

}  // namespace report
