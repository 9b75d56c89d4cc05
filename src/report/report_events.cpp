/*
 * Turns the current report context into named events and hands them to Reporter. Each event
 * function fills a parameter map with its own keys, adds the common keys last, so that they
 * replace entries of the same name, and passes the map on. The stage events share
 * ReportStageResult, while the error event adds its details to a map the caller supplies.
 */
#include "report/report_events.h"

#include "report/report_context.h"
#include "report/reporter.h"

namespace report {

namespace {

std::string PageId(const ReportContext& context) {
  return context.install_ui == 1 ? "popup_sdk_install" : "popup_install";
}

std::string DurationMs(const ReportContext& context) {
  // The field counts 100-nanosecond units, 10000 to the millisecond: 25000000 gives 2500, and a
  // remainder below one millisecond is dropped.
  return std::to_string(context.install_duration / 10000);
}

void AddCommonKeys(const ReportContext& c, base::ReportParams& params) {
  params["appid"] = c.app_id;
  // Printed as unsigned, so a type of -1 appears as 4294967295.
  params["apptype"] = std::to_string(static_cast<uint32_t>(c.app_type));
  params["channel_id"] = std::to_string(c.channel_id);
  params["build_id"] = std::to_string(c.build_id);
  params["installer_version"] = c.version;
  params["from_source"] = c.from_source;
  // The key states the opposite of the field: an installed client gives "0".
  params["new_install"] = c.client_installed ? "0" : "1";
  params["exp_id"] = c.exp_id;
  params["sdk_product"] = c.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(c.engine_type));
}

void ReportStageResult(const char* code, const char* result) {
  // One snapshot serves both error_code and the common keys, so they cannot come from different
  // moments.
  const ReportContext context = CurrentReportContext();
  base::ReportParams params;
  params["error_code"] = std::to_string(context.exit_code);
  params["result"] = result;
  AddCommonKeys(context, params);
  Reporter::Instance().Report(code, params);
}

const char* StageEvent(int last_status) {
  return last_status >= 2 && last_status <= 4 ? "installer_download_complete"
                                              : "installer_install_complete";
}

}  // namespace

void AddCommonReportParams(base::ReportParams& params) {
  AddCommonKeys(CurrentReportContext(), params);
}

void ReportInstallError(base::ReportParams& params) {
  const ReportContext c = CurrentReportContext();
  // The caller's other entries go out with the event; those named like a key set below are
  // replaced.
  params["page_id"] = PageId(c);
  params["card_id"] = "installing_card";
  params["current_component"] = c.current_component;
  params["error_code"] = std::to_string(c.exit_code);
  params["detail_code_0"] = std::to_string(c.detail_code_0);
  params["detail_code_1"] = std::to_string(c.detail_code_1);
  params["detail_code_2"] = std::to_string(c.detail_code_2);
  params["detail_code_3"] = std::to_string(c.detail_code_3);
  params["error_message"] = c.error_message;
  params["error_message_1"] = c.error_message_1;
  params["error_message_2"] = c.error_message_2;
  params["duration_time"] = DurationMs(c);
  AddCommonKeys(c, params);
  Reporter::Instance().Report("qv_error", params);
}

void ReportDownloadComplete() { ReportStageResult("installer_download_complete", "0"); }

void ReportInstallComplete() { ReportStageResult("installer_install_complete", "0"); }

void ReportInstallFailed(int last_status) { ReportStageResult(StageEvent(last_status), "-1"); }

void ReportInstallRemoved(int last_status) { ReportStageResult(StageEvent(last_status), "-2"); }

void ReportSelfUpdate(int step, bool result) {
  base::ReportParams params;
  params["update_step"] = std::to_string(step);
  // Here "1" stands for success, whereas the stage events report completion as "0".
  params["result"] = result ? "1" : "0";
  AddCommonReportParams(params);
  Reporter::Instance().Report("installer_update", params);
}

void ReportLaunchStore(bool result, const std::string& protocol) {
  base::ReportParams params;
  params["result"] = result ? "1" : "0";
  params["protocol"] = protocol;
  AddCommonReportParams(params);
  Reporter::Instance().Report("installer_launch_store", params);
}

}  // namespace report
