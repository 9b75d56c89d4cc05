// An initialised EGL display that needs no window system, for the programs that make throw-away
// OpenGL contexts (the context probe, the OpenGL checker).
//
// Call on one thread; the caller terminates the display.
#pragma once

#include <EGL/egl.h>

namespace gl_probe {

// The first EGL device, else Mesa's surfaceless platform, else the default display; with the
// OpenGL API bound. EGL_NO_DISPLAY when none initialises.
EGLDisplay OpenHeadlessDisplay();

}  // namespace gl_probe
