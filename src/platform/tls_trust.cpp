/*
 * The system's default CA paths go into a new store first, and the configured file adds to them
 * rather than replacing them.
 */
#include "platform/tls_trust.h"

#include "platform/machine.h"

namespace platform {

bool AddMachineTrust(X509_STORE* store) {
  const std::string file = Machine()->trust_ca_file;
  if (file.empty()) return true;
  return X509_STORE_load_file(store, file.c_str()) == 1;
}

X509_STORE* NewMachineTrustStore() {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_default_paths(store);
  AddMachineTrust(store);
  return store;
}

}  // namespace platform
