// The certificate cases both HTTP stacks are checked against: a peer is accepted only when the
// machine trusts its issuer (or, for a self-signed one, the certificate itself), it names the
// host, and it has not expired.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/gateway/test_certificates.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_machine.h"

namespace testing_support {

struct TlsCase {
  CertificateKind kind;
  bool trust_issuer;
  bool accepted;
};

inline std::string TlsCaseName(const ::testing::TestParamInfo<TlsCase>& info) {
  static const char* const kNames[] = {"Trusted", "OtherHost", "Expired", "SelfSigned"};
  return std::string(kNames[static_cast<int>(info.param.kind)]) +
         (info.param.trust_issuer ? "WithItsIssuerTrusted" : "Untrusted");
}

inline auto AllTlsCases() {
  return ::testing::Values(TlsCase{CertificateKind::kTrusted, true, true},
                           TlsCase{CertificateKind::kTrusted, false, false},
                           TlsCase{CertificateKind::kSelfSigned, true, true},
                           TlsCase{CertificateKind::kSelfSigned, false, false},
                           TlsCase{CertificateKind::kOtherHost, true, false},
                           TlsCase{CertificateKind::kExpired, true, false});
}

// Writes machine.json (over `facts`) so that the machine trusts what the case says.
inline void TrustAsTheCaseSays(const TlsCase& c, const TempMachine& machine,
                               const TestGateway& gateway, nlohmann::json facts) {
  if (c.trust_issuer) {
    facts["trust"]["ca_file"] =
        c.kind == CertificateKind::kSelfSigned
            ? (machine.scratch() / "certificates" / "self_signed.pem").string()
            : gateway.ca_file().string();
  }
  machine.WriteMachineJson(facts);
}

}  // namespace testing_support
