// The installer windows' card names and the exposures of their cards, as the report facade sends
// them: each function reports the elements a card shows, in the card's order. The start exposures
// go out when a card is shown, the end exposures when the window leaves it or closes.
//
// Called on the UI thread; every value is read at the time of the call.
#pragma once

#include "report/ui_report_events.h"

namespace ui {

inline constexpr const char* kStartCard = "install_start_card";
inline constexpr const char* kCustomCard = "custom_install_card";
inline constexpr const char* kInstallingCard = "installing_card";
inline constexpr const char* kCompleteCard = "install_complete_card";

using report::ReportCompleteCardExposure;
using report::ReportCurrentCardExposureEnd;
using report::ReportCustomCardExposure;
using report::ReportFrameExposure;
using report::ReportInstallingCardExposure;
using report::ReportSdkInstallingCardExposure;
using report::ReportSdkStartCardExposure;
using report::ReportStartCardExposure;

}  // namespace ui
