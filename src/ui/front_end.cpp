/*
 * Turns the start-up configuration into the object that runs the install; silent mode is tested
 * first, so it wins over install_ui 1.
 */
#include "ui/front_end.h"

#include "installer/install_silent.h"
#include "ui/install_window.h"
#include "ui/sdk_window.h"

namespace ui {

std::shared_ptr<installer::InstallWrapper> CreateFrontEnd(const installer::GlobalConfig& config) {
  if (config.install_mode == 2) return std::make_shared<installer::InstallSilent>();
  if (config.install_ui == 1) return std::make_shared<SdkWindow>();
  return std::make_shared<InstallWindow>();
}

}  // namespace ui
