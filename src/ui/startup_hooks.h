// The window layer's part of the installer's start-up: the crash handler, the window kit's
// resources, the message box, and showing an existing installer window.
//
// Called on the main thread.
#pragma once

#include "installer/boot.h"

namespace ui {

installer::StartupHooks WindowStartupHooks();

}  // namespace ui
