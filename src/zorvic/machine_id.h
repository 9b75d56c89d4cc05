// How the machine id is derived: the lower-case MD5 of the machine's stable fact
// (platform::StableMachineFact). ZorvicClient::ZorvicDeviceId computes it once per process; tests
// compute it afresh for each machine root.
//
// Thread-safe.
#pragma once

#include <string>

std::string ComputeZorvicDeviceId();
