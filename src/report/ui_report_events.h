// The windows' events: exposures ("qv_imp" at the start, "qv_imp_end" at the end) and clicks
// ("qv_clck") of the elements of cards and boxes. Each function adds its keys to the caller's
// map, adds the common keys (AddCommonReportParams) and hands the event to Reporter; the page,
// the exit code and the task duration come from the report context at the time of the call.
//
// Thread-safe; the windows call them on the UI thread.
#pragma once

#include <string_view>

#include "base/report_sink.h"

namespace report {

// page_id ("popup_sdk_install" for the SDK window, else "popup_install"), card_id, element_id;
// the end exposure of an element of "installing_card" also error_code and duration_time.
void ReportExposure(bool start, std::string_view card, std::string_view element,
                    base::ReportParams& params);
// As ReportExposure, with legacy "1" or "0".
void ReportExposureLegacy(bool start, std::string_view card, std::string_view element, bool legacy,
                          base::ReportParams& params);
// "qv_clck" with page_id, card_id and element_id.
void ReportClick(std::string_view card, std::string_view element, base::ReportParams& params);
void ReportClickLegacy(std::string_view card, std::string_view element, bool legacy,
                       base::ReportParams& params);

// The exposures of a box's three elements (close_btn, joinxj_btn, forum_btn for
// "install_feedback_tip_card"; close_btn, confirm_btn, cancel_btn for any other box), each with
// source_card_id and error_code.
void ReportBoxExposure(bool start, std::string_view box, std::string_view source);
// A click in a box with source_card_id and error_code; confirming "quit_install_card" also
// carries duration_time.
void ReportBoxClick(std::string_view box, std::string_view source, std::string_view element,
                    base::ReportParams& params);

}  // namespace report
