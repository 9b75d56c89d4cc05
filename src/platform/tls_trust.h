// The certificate authorities this machine trusts for TLS: the system store plus the extra CA
// file that machine.json names (`trust.ca_file`). Both HTTP stacks verify every peer against
// them; nothing in the program turns verification off.
//
// Thread-safe.
#pragma once

#include <openssl/x509.h>

namespace platform {

// Adds the certificates of the machine's extra CA file to `store`. True when no file is
// configured or all of it was loaded; false when the configured file cannot be read.
bool AddMachineTrust(X509_STORE* store);

// A new store holding the system's default CAs and the machine's extra CA file; the caller owns
// it. Never null (a store that failed to load trusts only what did load).
X509_STORE* NewMachineTrustStore();

}  // namespace platform
