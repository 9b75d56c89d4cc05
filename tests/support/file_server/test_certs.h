// Test certificates made on the spot: a certificate authority and a server certificate for
// 127.0.0.1 and localhost signed by it, written as PEM files, so that TLS tests need no
// checked-in keys.
//
// Thread-safe: no shared state.
#pragma once

#include <string>

namespace file_server {

struct TestCertificates {
  std::string ca_file;    // the CA certificate
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server's private key
};

// Writes ca.pem, server.pem and server-key.pem into `folder`. False when any step fails.
bool MakeTestCertificates(const std::string& folder, TestCertificates* out);

}  // namespace file_server
