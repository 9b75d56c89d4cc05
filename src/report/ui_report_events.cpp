#include "report/ui_report_events.h"

#include <string>

#include "report/report_context.h"
#include "report/report_events.h"
#include "report/reporter.h"

namespace report {

namespace {

void SetElementKeys(const ReportContext& c, std::string_view card, std::string_view element,
                    base::ReportParams& params) {
  params["page_id"] = c.install_ui == 1 ? "popup_sdk_install" : "popup_install";
  params["card_id"] = std::string(card);
  params["element_id"] = std::string(element);
}

std::string DurationMs(const ReportContext& c) {
  return std::to_string(c.install_duration / 10000);
}

}  // namespace

void ReportExposure(bool start, std::string_view card, std::string_view element,
                    base::ReportParams& params) {
  const ReportContext c = CurrentReportContext();
  SetElementKeys(c, card, element, params);
  if (!start && card == "installing_card") {
    params["error_code"] = std::to_string(c.exit_code);
    params["duration_time"] = DurationMs(c);
  }
  AddCommonReportParams(params);
  Reporter::Instance().Report(start ? "qv_imp" : "qv_imp_end", params);
}

void ReportExposureLegacy(bool start, std::string_view card, std::string_view element, bool legacy,
                          base::ReportParams& params) {
  params["legacy"] = legacy ? "1" : "0";
  ReportExposure(start, card, element, params);
}

void ReportClick(std::string_view card, std::string_view element, base::ReportParams& params) {
  SetElementKeys(CurrentReportContext(), card, element, params);
  AddCommonReportParams(params);
  Reporter::Instance().Report("qv_clck", params);
}

void ReportClickLegacy(std::string_view card, std::string_view element, bool legacy,
                       base::ReportParams& params) {
  params["legacy"] = legacy ? "1" : "0";
  ReportClick(card, element, params);
}

void ReportBoxExposure(bool start, std::string_view box, std::string_view source) {
  const bool feedback = box == "install_feedback_tip_card";
  const char* elements[] = {"close_btn", feedback ? "joinxj_btn" : "confirm_btn",
                            feedback ? "forum_btn" : "cancel_btn"};
  for (const char* element : elements) {
    base::ReportParams params;
    params["source_card_id"] = std::string(source);
    params["error_code"] = std::to_string(CurrentReportContext().exit_code);
    ReportExposure(start, box, element, params);
  }
}

void ReportBoxClick(std::string_view box, std::string_view source, std::string_view element,
                    base::ReportParams& params) {
  const ReportContext c = CurrentReportContext();
  params["source_card_id"] = std::string(source);
  params["error_code"] = std::to_string(c.exit_code);
  if (box == "quit_install_card" && element == "confirm_btn")
    params["duration_time"] = DurationMs(c);
  ReportClick(box, element, params);
}

}  // namespace report
