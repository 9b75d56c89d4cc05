// The screen as the GDI device-context queries and GetSystemMetrics report it: logical pixels per
// inch, the physical size in millimetres and the resolution of the primary screen.
//
// The answer comes from the X server that DISPLAY names, when one answers: its resolution and
// size in millimetres, and as logical pixels per inch the desktop's "Xft.dpi" setting (what
// desktops set for scaling), else the density the server reports. Without a server,
// machine.json "screen" gives it ({"width": 1920, "height": 1080, "width_mm": 344,
// "height_mm": 194, "logical_dpi": 120}; a logical_dpi that is absent is 96). With neither there
// is no screen: GetDC fails and GetSystemMetrics answers 0. A server that did not answer is not
// asked again for a few seconds, so a DISPLAY that names an unreachable host costs little.
//
// Every GetDC asks again, so a change of display settings shows in the next query. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// GetDeviceCaps indexes.
inline constexpr int HORZSIZE = 4;
inline constexpr int VERTSIZE = 6;
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;

// GetSystemMetrics indexes.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

// What one device context of the whole screen describes.
struct ScreenFacts {
  int width = 0;  // pixels
  int height = 0;
  int width_mm = 0;
  int height_mm = 0;
  int logical_dpi = 96;
};

struct ScreenDc;
using HDC = ScreenDc*;

// The device context of the whole screen (the window argument must be null); null when there is
// no screen. Release it with ReleaseDC.
HDC GetDC(std::nullptr_t window);
// Releases a context from GetDC; 1, or 0 for a null context.
int ReleaseDC(std::nullptr_t window, HDC dc);
// HORZSIZE, VERTSIZE, LOGPIXELSX or LOGPIXELSY of the context; 0 for other indexes or a null
// context.
int GetDeviceCaps(HDC dc, int index);
// SM_CXSCREEN or SM_CYSCREEN of the primary screen; 0 without a screen or for other indexes.
int GetSystemMetrics(int index);

// The screen's facts now; empty when there is none (GetDC's source).
std::optional<ScreenFacts> QueryScreen();

}  // namespace platform
