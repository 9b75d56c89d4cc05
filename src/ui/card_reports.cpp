/*
 * Tells the report facade which elements of an installer card appear or disappear, one call per
 * element. The card functions run through their elements in a fixed order and hand each to a
 * helper that builds the parameters and picks the plain or the legacy call. One function serves
 * both the start and the end of an exposure, told apart by its first argument, so the two lists of
 * a card match.
 */
#include "ui/card_reports.h"

#include "installer/global_config.h"
#include "report/ui_report_events.h"

namespace ui {

namespace {

// Tests for non-zero, so 2 and -1 report "enable" just as 1 does.
const char* Setup(int32_t value) { return value != 0 ? "enable" : "disable"; }

void Element(bool start, std::string_view card, std::string_view element) {
  base::ReportParams params;
  report::ReportExposure(start, card, element, params);
}

void ElementLegacy(bool start, std::string_view card, std::string_view element, bool legacy) {
  base::ReportParams params;
  report::ReportExposureLegacy(start, card, element, legacy, params);
}

void ElementSetup(bool start, std::string_view card, std::string_view element, int32_t value) {
  base::ReportParams params{{"setup", Setup(value)}};
  report::ReportExposure(start, card, element, params);
}

// The agreement flag is read on each call, so the end report carries another "setup" than the
// start report when the flag changed in between.
void AuthorizeOption(bool start, bool legacy) {
  base::ReportParams params{
      {"setup", Setup(installer::GlobalConfig::Instance().agreement_accepted)}};
  report::ReportExposureLegacy(start, kStartCard, "authorize_option", legacy, params);
}

}  // namespace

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
  const installer::GlobalConfig& config = installer::GlobalConfig::Instance();
  Element(start, kCustomCard, "browse_btn");
  ElementSetup(start, kCustomCard, "start_menu_option", config.create_start_menu_link);
  ElementSetup(start, kCustomCard, "desktop_link_option", config.create_desktop_link);
  ElementSetup(start, kCustomCard, "auto_start_option", config.auto_start_market);
}

// This card takes no legacy flag, so its frame buttons go out with a fixed false.
void ReportInstallingCardExposure(bool start) {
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
  Element(start, kInstallingCard, "none_element");
}

// Names are compared by content; an unknown or empty one reports nothing.
void ReportCurrentCardExposureEnd(const std::string& card, bool legacy) {
  // The return keeps the two sets apart: the SDK cards share their names with the main window's,
  // so without it "install_start_card" would end the SDK elements and then the main window's as
  // well.
  if (installer::GlobalConfig::Instance().install_ui == 1) {
    if (card == kStartCard) ReportSdkStartCardExposure(false, legacy);
    if (card == kInstallingCard) ReportSdkInstallingCardExposure(false);
    return;
  }
  if (card == kStartCard) ReportStartCardExposure(false, legacy);
  if (card == kCustomCard) ReportCustomCardExposure(false);
  if (card == kInstallingCard) ReportInstallingCardExposure(false);
  if (card == kCompleteCard) ReportCompleteCardExposure(false, legacy);
}

}  // namespace ui
