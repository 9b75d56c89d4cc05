// The windows' events: exposures ("qv_imp" at the start, "qv_imp_end" at the end) and clicks
// ("qv_clck") of the elements of cards and boxes. Each function adds its keys to the caller's
// map, adds the common keys (AddCommonReportParams) and hands the event to Reporter; the page,
// the exit code, the task duration and the options behind "setup" come from the report context
// at the time of the call.
//
// The card functions send one exposure per element of the card, in the card's order, each with
// a fresh map holding only the element's keys. A window sends a card's start exposures when it
// shows the card and its end exposures when it leaves it or closes; a box sends its start
// exposures when it opens and its end exposures when it goes.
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

// close_btn and mini_btn of `card`, both with legacy.
void ReportFrameExposure(bool start, std::string_view card, bool legacy);
// The main page's cards: install_start_card (close_btn, mini_btn, install_btn, authorize_option
// with setup from the agreement flag, terms_label, expand_btn, all with legacy);
// custom_install_card (browse_btn, then start_menu_option, desktop_link_option and
// auto_start_option with setup from the three options); installing_card (close_btn and mini_btn
// with legacy "0", feedback_icon, feedback_label); install_complete_card (close_btn, mini_btn,
// complete_btn, all with legacy).
void ReportStartCardExposure(bool start, bool legacy);
void ReportCustomCardExposure(bool start);
void ReportInstallingCardExposure(bool start);
void ReportCompleteCardExposure(bool start, bool legacy);
// The SDK page's cards: install_start_card (install_btn, cancel_btn, authorize_option with
// setup, terms_label, all with legacy); installing_card (none_element).
void ReportSdkStartCardExposure(bool start, bool legacy);
void ReportSdkInstallingCardExposure(bool start);
// The end exposures of the card a window shows when it closes, on the configured page; a name
// that is not one of the page's cards sends nothing.
void ReportCurrentCardExposureEnd(std::string_view card, bool legacy);

// The exposures of a box's three elements (close_btn, joinxj_btn, forum_btn for
// "install_feedback_tip_card"; close_btn, confirm_btn, cancel_btn for any other box), each with
// source_card_id and error_code.
void ReportBoxExposure(bool start, std::string_view box, std::string_view source);
// A click in a box with source_card_id and error_code; confirming "quit_install_card" also
// carries duration_time.
void ReportBoxClick(std::string_view box, std::string_view source, std::string_view element,
                    base::ReportParams& params);

}  // namespace report
