// The stable fact of this machine from which the telemetry client derives its machine id (where
// Windows offers the network adapter, the disk and the processor).
//
// Thread-safe.
#pragma once

#include <string>

namespace platform {

// machine.json "machine_fact" when given (used alone, so tests can predict the id). Otherwise the
// host's machine id (/etc/machine-id, else /var/lib/dbus/machine-id, else the host name),
// followed by a line feed and the machine root, so that two machine roots on one host are two
// machines. Never empty.
std::string StableMachineFact();

}  // namespace platform
