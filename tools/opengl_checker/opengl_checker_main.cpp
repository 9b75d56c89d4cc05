// opengl_checker.exe: the store client's OpenGL test, shipped in its component folder. It draws
// one frame into an off-screen buffer and reads it back. Exit code 0 when the frame holds what
// was drawn, 1 when no OpenGL context can be made, 2 when the frame is wrong.
#include <EGL/egl.h>
#include <GL/gl.h>

#include <cstdlib>

#include "gl_probe/headless_display.h"

#if defined(__SANITIZE_ADDRESS__)
// What the graphics driver keeps allocated until exit is not this program's leak.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

constexpr int kSize = 16;

bool DrawAndReadBack() {
  glViewport(0, 0, kSize, kSize);
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glFinish();
  unsigned char pixel[4] = {};
  glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  const int expected[4] = {64, 128, 191, 255};
  for (int i = 0; i < 4; ++i) {
    if (std::abs(pixel[i] - expected[i]) > 2) return false;
  }
  return glGetError() == GL_NO_ERROR;
}

}  // namespace

int main() {
  EGLDisplay display = gl_probe::OpenHeadlessDisplay();
  if (display == EGL_NO_DISPLAY) return 1;
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE,
                                      EGL_PBUFFER_BIT,
                                      EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_BIT,
                                      EGL_RED_SIZE,
                                      8,
                                      EGL_GREEN_SIZE,
                                      8,
                                      EGL_BLUE_SIZE,
                                      8,
                                      EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  int result = 1;
  if (eglChooseConfig(display, config_attributes, &config, 1, &configs) && configs > 0) {
    const EGLint surface_attributes[] = {EGL_WIDTH, kSize, EGL_HEIGHT, kSize, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT &&
        eglMakeCurrent(display, surface, surface, context)) {
      result = DrawAndReadBack() ? 0 : 2;
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  }
  eglTerminate(display);
  return result;
}
