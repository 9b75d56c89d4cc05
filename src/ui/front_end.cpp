#include "ui/front_end.h"

#include "installer/install_silent.h"
#include "ui/install_ui.h"

std::shared_ptr<InstallWrapper> CreateFrontEnd(const GlobalConfig& config) {
  if (config.install_mode == 2) return std::make_shared<InstallSilent>();
  if (config.install_ui == 1) return std::make_shared<SdkWindow>();
  return std::make_shared<InstallWindow>();
}
