/*
 * Finds an EGL display that works without a window by trying several sources in turn; a candidate
 * counts only once eglInitialize succeeds on it. The OpenGL API is bound last, because EGL
 * otherwise creates OpenGL ES contexts on the calling thread.
 */
#include "gl_probe/headless_display.h"

#include <EGL/eglext.h>

namespace gl_probe {

namespace {

EGLDisplay Initialised(EGLDisplay display) {
  if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
  return EGL_NO_DISPLAY;
}

EGLDisplay FirstDisplay() {
  // Both functions are extensions looked up at run time; a null pointer skips the routes that need
  // it, down to the default display.
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  if (get_platform_display && query_devices) {
    EGLDeviceEXT devices[8];
    EGLint count = 0;
    if (query_devices(8, devices, &count)) {
      for (EGLint i = 0; i < count; ++i) {
        EGLDisplay display =
            Initialised(get_platform_display(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr));
        if (display != EGL_NO_DISPLAY) return display;
      }
    }
  }
  if (get_platform_display) {
    EGLDisplay display = Initialised(
        get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    if (display != EGL_NO_DISPLAY) return display;
  }
  return Initialised(eglGetDisplay(EGL_DEFAULT_DISPLAY));
}

}  // namespace

EGLDisplay OpenHeadlessDisplay() {
  EGLDisplay display = FirstDisplay();
  if (display != EGL_NO_DISPLAY && !eglBindAPI(EGL_OPENGL_API)) {
    // Undoes the initialisation, since the caller gets no display to terminate.
    eglTerminate(display);
    return EGL_NO_DISPLAY;
  }
  return display;
}

}  // namespace gl_probe
