/*
 * Turns what happens to a card or box into exposure and click events for the reporter. A card
 * function makes one call per element; small helpers give each a new map, and ReportExposure adds
 * the page, card and element keys and the common keys before it sends. Clicks go through
 * ReportClick with the caller's own map. Nothing is remembered between calls, so pairing a start
 * with its end is up to the caller.
 */
#include "report/ui_report_events.h"

#include <string>

#include "report/report_context.h"
#include "report/report_events.h"
#include "report/reporter.h"

namespace report {

namespace {

// Assignment replaces whatever the caller had stored under these three keys.
void SetElementKeys(const ReportContext& c, std::string_view card, std::string_view element,
                    base::ReportParams& params) {
  params["page_id"] = c.install_ui == 1 ? "popup_sdk_install" : "popup_install";
  params["card_id"] = std::string(card);
  params["element_id"] = std::string(element);
}

std::string DurationMs(const ReportContext& c) {
  // Whole-number division drops the remainder: 25000 gives "2", and values from 0 to 9999 give
  // "0".
  return std::to_string(c.install_duration / 10000);
}

constexpr const char* kStartCard = "install_start_card";
constexpr const char* kCustomCard = "custom_install_card";
constexpr const char* kInstallingCard = "installing_card";
constexpr const char* kCompleteCard = "install_complete_card";

// Any non-zero option counts as enabled, negative ones included.
const char* Setup(int32_t option) { return option != 0 ? "enable" : "disable"; }

void Element(bool start, std::string_view card, std::string_view element) {
  base::ReportParams params;
  ReportExposure(start, card, element, params);
}

void ElementLegacy(bool start, std::string_view card, std::string_view element, bool legacy) {
  base::ReportParams params;
  ReportExposureLegacy(start, card, element, legacy, params);
}

void ElementSetup(bool start, std::string_view card, std::string_view element, int32_t option) {
  base::ReportParams params{{"setup", Setup(option)}};
  ReportExposure(start, card, element, params);
}

void AuthorizeOption(bool start, bool legacy) {
  base::ReportParams params{{"setup", Setup(CurrentReportContext().agreement_accepted)}};
  ReportExposureLegacy(start, kStartCard, "authorize_option", legacy, params);
}

}  // namespace

void ReportExposure(bool start, std::string_view card, std::string_view element,
                    base::ReportParams& params) {
  // One copy serves the page, the exit code and the duration, so the three belong to the same
  // moment.
  const ReportContext c = CurrentReportContext();
  SetElementKeys(c, card, element, params);
  // This literal must stay equal to kInstallingCard; if only one of them changed, the end events
  // would lose the exit code and the duration.
  if (!start && card == "installing_card") {
    params["error_code"] = std::to_string(c.exit_code);
    params["duration_time"] = DurationMs(c);
  }
  AddCommonReportParams(params);
  Reporter::Instance().Report(start ? "qv_imp" : "qv_imp_end", params);
}

void ReportExposureLegacy(bool start, std::string_view card, std::string_view element, bool legacy,
                          base::ReportParams& params) {
  // Set before the call, because ReportExposure sends at once and a key added later would miss the
  // event.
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
    // A new map in each round, since ReportExposure writes its keys into the map it gets and a
    // shared one would carry them over to the next element.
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

void ReportFrameExposure(bool start, std::string_view card, bool legacy) {
  ElementLegacy(start, card, "close_btn", legacy);
  ElementLegacy(start, card, "mini_btn", legacy);
}

void ReportStartCardExposure(bool start, bool legacy) {
  ReportFrameExposure(start, kStartCard, legacy);
  ElementLegacy(start, kStartCard, "install_btn", legacy);
  AuthorizeOption(start, legacy);
  ElementLegacy(start, kStartCard, "terms_label", legacy);
  ElementLegacy(start, kStartCard, "expand_btn", legacy);
}

void ReportCustomCardExposure(bool start) {
  // The three options are taken from one copy, so a change made while the events go out cannot mix
  // old and new settings.
  const ReportContext c = CurrentReportContext();
  Element(start, kCustomCard, "browse_btn");
  ElementSetup(start, kCustomCard, "start_menu_option", c.create_start_menu_link);
  ElementSetup(start, kCustomCard, "desktop_link_option", c.create_desktop_link);
  ElementSetup(start, kCustomCard, "auto_start_option", c.auto_start_market);
}

void ReportInstallingCardExposure(bool start) {
  // The frame buttons carry legacy "0" here, while the two feedback elements go through Element
  // and carry no legacy key at all.
  ReportFrameExposure(start, kInstallingCard, false);
  Element(start, kInstallingCard, "feedback_icon");
  Element(start, kInstallingCard, "feedback_label");
}

void ReportCompleteCardExposure(bool start, bool legacy) {
  ReportFrameExposure(start, kCompleteCard, legacy);
  ElementLegacy(start, kCompleteCard, "complete_btn", legacy);
}

void ReportSdkStartCardExposure(bool start, bool legacy) {
  ElementLegacy(start, kStartCard, "install_btn", legacy);
  ElementLegacy(start, kStartCard, "cancel_btn", legacy);
  AuthorizeOption(start, legacy);
  ElementLegacy(start, kStartCard, "terms_label", legacy);
}

void ReportSdkInstallingCardExposure(bool start) {
  // One event stands for the whole card. Its end still carries the exit code and duration, because
  // ReportExposure goes by the card id.
  Element(start, kInstallingCard, "none_element");
}

// Uses the same functions as the start exposures, so both ends of a card list the same elements.
// The page decides which list applies: install_start_card ends four elements on the SDK page and
// six on the other. The comparisons are by text, as card is a string_view.
void ReportCurrentCardExposureEnd(std::string_view card, bool legacy) {
  if (CurrentReportContext().install_ui == 1) {
    if (card == kStartCard) ReportSdkStartCardExposure(false, legacy);
    if (card == kInstallingCard) ReportSdkInstallingCardExposure(false);
    // Without this return the list below would match the same card ids and send a second set of
    // ends.
    return;
  }
  if (card == kStartCard) ReportStartCardExposure(false, legacy);
  if (card == kCustomCard) ReportCustomCardExposure(false);
  if (card == kInstallingCard) ReportInstallingCardExposure(false);
  if (card == kCompleteCard) ReportCompleteCardExposure(false, legacy);
}

}  // namespace report
