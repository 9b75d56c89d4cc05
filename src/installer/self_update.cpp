#include "installer/self_update.h"

bool IsNeedSelfUpdate() { return false; }

bool Update() { return false; }

bool RelaunchInstaller() { return false; }
