// Certificates for tests: a fresh CA and server certificates made in-process with libcrypto and
// written as PEM files into a test's own folder. A test that trusts the CA names ca_file() as
// machine.json "trust.ca_file".
//
// Not thread-safe: make and use it on the test's thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct CertificateFiles {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key
};

enum class CertificateKind {
  kTrusted,     // issued by the CA for 127.0.0.1 and localhost
  kOtherHost,   // issued by the CA for another host name only
  kExpired,     // issued by the CA for 127.0.0.1 and localhost, validity ended yesterday
  kSelfSigned,  // for 127.0.0.1 and localhost, signed by its own key
};

class TestCertificates {
 public:
  // Makes the CA in `dir` (created when missing). Throws std::runtime_error when libcrypto fails.
  explicit TestCertificates(std::filesystem::path dir);

  const std::filesystem::path& ca_file() const { return ca_.cert; }

  // A server certificate of the given kind; files are made once per kind.
  CertificateFiles Server(CertificateKind kind);

 private:
  std::filesystem::path dir_;
  CertificateFiles ca_;
};

}  // namespace testing_support
