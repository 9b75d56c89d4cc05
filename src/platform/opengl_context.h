// A throw-away OpenGL context: the Linux implementation of the hidden window with a WGL context
// that the graphics probe creates: the vendor, renderer and version texts of a default (legacy)
// context, and the newest core profile of the ladder 4.6, 4.5, 4.4, 4.3, 4.2, 4.1, 4.0, 3.3, 3.2
// that can be created.
//
// The context is made headless through EGL (Mesa renders in software where there is no GPU) in
// the helper program "tolvane-gl-probe", never in the caller's process: a graphics driver that
// hangs or crashes takes only the helper with it, and the helper is killed at the time-out.
// machine.json "opengl" may give the answer: {"vendor", "renderer", "version", "core_version"
// ("4.1", or null when no core profile can be made)}, or null for a machine without OpenGL.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform {

struct OpenGlContextFacts {
  std::string vendor;    // GL_VENDOR; empty when the driver gives none
  std::string renderer;  // GL_RENDERER
  std::string version;   // GL_VERSION, whole ("4.5 (Compatibility Profile) Mesa 22.3.6")
  // The first core profile of the ladder that could be created; empty when none could.
  std::optional<std::pair<int, int>> core_version;
};

// Empty when no context can be made, the helper is missing or untrusted, or it gives no answer
// within `timeout`.
std::optional<OpenGlContextFacts> ProbeOpenGlContext(std::chrono::milliseconds timeout);

// The helper's answer, one JSON line: {"vendor", "renderer", "version", "core_major",
// "core_minor"} (the last two absent without a core profile). Empty when it is not one.
std::optional<OpenGlContextFacts> ParseOpenGlProbeAnswer(const std::string& line);

inline constexpr const char* kOpenGlProbeProgram = "tolvane-gl-probe";

}  // namespace platform
