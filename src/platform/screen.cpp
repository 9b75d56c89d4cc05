/*
 * Answers screen queries by opening a short-lived connection to the X server and falling back to
 * the machine.json facts when that gives nothing. GetDC stores one such answer in a heap object
 * that GetDeviceCaps reads until ReleaseDC frees it, while GetSystemMetrics runs a new query on
 * each call. The only state kept between queries is the name and time of the last failed
 * connection, guarded by one mutex.
 */
#include "platform/screen.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/machine_fact.h"

// Xlib last: it defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace platform {

struct ScreenDc {
  ScreenFacts facts;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a server that did not answer is left alone.
constexpr auto kServerRetryPause = std::chrono::seconds(5);

// Held for the whole X query, so threads connect one at a time and a second caller sees the
// failure the first one recorded.
std::mutex& XMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// "Xft.dpi" of the server's resource string; 0 when it is not set or not a number.
int XftDpi(const char* resources) {
  if (!resources) return 0;
  const std::string text(resources);
  // The key must start a line. A value outside the range, or one that is not a number, is passed
  // over and the search goes on; "Xft.dpi:\t119.6" gives 120, because atof skips the tab and
  // lround rounds.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    constexpr const char* kKey = "Xft.dpi:";
    if (line.compare(0, std::strlen(kKey), kKey) != 0) continue;
    const double dpi = std::atof(line.c_str() + std::strlen(kKey));
    if (dpi >= 1 && dpi < 10000) return static_cast<int>(std::lround(dpi));
  }
  return 0;
}

std::optional<ScreenFacts> QueryXServer() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;

  std::lock_guard lock(XMutex());
  // Never destroyed: reports may query the screen while the process exits.
  static std::string& failed_name = *new std::string;
  static Clock::time_point failed_at;
  // The pause applies only to the same display name, so a changed DISPLAY is tried at once. An
  // empty failed_name means no failure is pending, since name is not empty here.
  if (failed_name == name && Clock::now() - failed_at < kServerRetryPause) return std::nullopt;

  Display* display = XOpenDisplay(name);
  if (!display) {
    failed_name = name;
    failed_at = Clock::now();
    return std::nullopt;
  }
  failed_name.clear();
  // Everything below comes from the connection's set-up data: no request can fail here.
  const int screen = DefaultScreen(display);
  ScreenFacts facts;
  facts.width = DisplayWidth(display, screen);
  facts.height = DisplayHeight(display, screen);
  facts.width_mm = DisplayWidthMM(display, screen);
  facts.height_mm = DisplayHeightMM(display, screen);
  facts.logical_dpi = XftDpi(XResourceManagerString(display));
  // Density from the reported height: 1080 pixels over 194 mm is 1080 * 25.4 / 194 = 141.4, so
  // 141. A height of 0 mm would divide by zero, hence the fixed 96.
  if (facts.logical_dpi == 0) {
    facts.logical_dpi = facts.height_mm > 0
                            ? static_cast<int>(std::lround(facts.height * 25.4 / facts.height_mm))
                            : 96;
  }
  XCloseDisplay(display);
  return facts;
}

std::optional<ScreenFacts> GivenScreen() {
  const MachineFact given = FindMachineFact({"screen"});
  if (!given || !given->is_object()) return std::nullopt;
  // A missing, non-integer or negative entry takes the fallback, so a partly filled object still
  // counts as a screen.
  auto number = [](const char* key, int fallback) {
    const auto value = FindMachineFact({"screen", key}).As<int>();
    return value && *value >= 0 ? *value : fallback;
  };
  ScreenFacts facts;
  facts.width = number("width", 0);
  facts.height = number("height", 0);
  facts.width_mm = number("width_mm", 0);
  facts.height_mm = number("height_mm", 0);
  facts.logical_dpi = number("logical_dpi", 96);
  return facts;
}

}  // namespace

std::optional<ScreenFacts> QueryScreen() {
  if (auto facts = QueryXServer()) return facts;
  return GivenScreen();
}

// The context is a snapshot: later display changes do not reach it. The caller owns it and must
// pass it to ReleaseDC exactly once.
HDC GetDC(std::nullptr_t) {
  auto facts = QueryScreen();
  if (!facts) return nullptr;
  return new ScreenDc{*facts};
}

int ReleaseDC(std::nullptr_t, HDC dc) {
  if (!dc) return 0;
  delete dc;
  return 1;
}

int GetDeviceCaps(HDC dc, int index) {
  if (!dc) return 0;
  switch (index) {
    case HORZSIZE:
      return dc->facts.width_mm;
    case VERTSIZE:
      return dc->facts.height_mm;
    case LOGPIXELSX:
    case LOGPIXELSY:
      return dc->facts.logical_dpi;
    default:
      return 0;
  }
}

int GetSystemMetrics(int index) {
  const auto facts = QueryScreen();
  if (!facts) return 0;
  switch (index) {
    case SM_CXSCREEN:
      return facts->width;
    case SM_CYSCREEN:
      return facts->height;
    default:
      return 0;
  }
}

}  // namespace platform
