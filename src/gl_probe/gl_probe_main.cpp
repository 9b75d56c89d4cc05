// tolvane-gl-probe: creates a throw-away OpenGL context without a window and prints what it
// reports, one JSON line: {"vendor", "renderer", "version"} of a default context, and
// "core_major"/"core_minor" of the newest core profile of the ladder 4.6 ... 3.2 that can be
// created. Exit code 0 with the line, 1 when no context can be made.
//
// The installer runs it as a child process (platform/opengl_context.h), so that a graphics
// driver that hangs or crashes cannot take the installer with it.
#include <EGL/egl.h>
#include <GL/gl.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "gl_probe/headless_display.h"

namespace {

constexpr std::pair<int, int> kCoreLadder[] = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2},
                                               {4, 1}, {4, 0}, {3, 3}, {3, 2}};

std::string GlText(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text ? text : "";
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The graphics driver is not ours: what it keeps allocated until exit is not a leak of this
// program, and reporting it would fail every probe of a sanitizer build.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

int main() {
  EGLDisplay display = gl_probe::OpenHeadlessDisplay();
  if (display == EGL_NO_DISPLAY) return 1;

  // Contexts without a surface need no configuration on drivers that allow it; others get one
  // for an off-screen buffer.
  EGLConfig config = nullptr;
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_BIT, EGL_NONE};
  EGLint configs = 0;
  if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs == 0) {
    config = nullptr;
  }

  EGLContext legacy = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
  if (legacy == EGL_NO_CONTEXT) {
    eglTerminate(display);
    return 1;
  }
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, legacy)) {
    eglDestroyContext(display, legacy);
    eglTerminate(display);
    return 1;
  }

  nlohmann::json answer = {{"vendor", GlText(GL_VENDOR)},
                           {"renderer", GlText(GL_RENDERER)},
                           {"version", GlText(GL_VERSION)}};
  for (const auto& [major, minor] : kCoreLadder) {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 major,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 minor,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext core = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
    if (core != EGL_NO_CONTEXT) {
      eglDestroyContext(display, core);
      answer["core_major"] = major;
      answer["core_minor"] = minor;
      break;
    }
  }

  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display, legacy);
  eglTerminate(display);
  std::printf("%s\n",
              answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
