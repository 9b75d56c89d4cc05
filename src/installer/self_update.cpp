#include "installer/self_update.h"

namespace installer {

bool IsNeedSelfUpdate() { return false; }

bool Update() { return false; }

bool RelaunchInstaller() { return false; }

}  // namespace installer
