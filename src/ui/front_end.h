// The choice of the front end: install mode 2 runs silently; otherwise install-ui 1 gives the SDK
// window and anything else the main window.
//
// Called on the main thread after start-up.
#pragma once

#include <memory>

#include "installer/global_config.h"
#include "installer/install_wrapper.h"

namespace ui {

std::shared_ptr<installer::InstallWrapper> CreateFrontEnd(const installer::GlobalConfig& config);

}  // namespace ui
