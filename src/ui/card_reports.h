// The exposures of the installer windows' cards: each function reports the elements a card shows,
// in the card's order, with the keys each element carries ("legacy" from the caller's flag,
// "setup" from the agreement flag and the three link and start options of the configuration as
// they stand at the call). The start exposures go out when a card is shown, the end exposures
// when the window leaves it or closes.
//
// Called on the UI thread; every value is read at the time of the call.
#pragma once

#include <string>
#include <string_view>

namespace ui {

inline constexpr const char* kStartCard = "install_start_card";
inline constexpr const char* kCustomCard = "custom_install_card";
inline constexpr const char* kInstallingCard = "installing_card";
inline constexpr const char* kCompleteCard = "install_complete_card";

// close_btn and mini_btn of `card`, both with `legacy`.
void ReportFrameExposure(bool start, std::string_view card, bool legacy);

// The main window's cards.
void ReportStartCardExposure(bool start, bool legacy);
void ReportCustomCardExposure(bool start);
void ReportInstallingCardExposure(bool start);
void ReportCompleteCardExposure(bool start, bool legacy);

// The SDK window's cards.
void ReportSdkStartCardExposure(bool start, bool legacy);
void ReportSdkInstallingCardExposure(bool start);

// The end exposure of the card a window shows when it closes, on the page of the configured
// front end; a card name outside the four cards sends nothing.
void ReportCurrentCardExposureEnd(const std::string& card, bool legacy);

}  // namespace ui
