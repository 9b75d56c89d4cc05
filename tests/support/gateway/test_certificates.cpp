/*
 * Builds a throwaway certificate authority and server certificates with libcrypto and stores them
 * as PEM files. The constructor writes the CA first, because Server() reads its certificate and
 * key back from disk to sign with; the object itself holds just paths. MakeCert() does the X.509
 * work for CA, issued and self-signed certificates alike, and the smart pointers free keys and
 * certificates when a step throws. Failures of the libcrypto and file calls passed to Check()
 * surface as std::runtime_error.
 */
#include "support/gateway/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed step into an exception; `what` names the step so a broken test setup can be told
// from a failing test.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

// Builds the extension from OpenSSL's text syntax, where a leading "critical," sets the critical
// flag. The context carries issuer and subject because some values are computed from them: "hash"
// for the subject key identifier digests the subject's public key. X509_add_ext stores a copy at
// the end (-1), so the extension made here is freed afterwards.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (itself when `issuer` is null).
CertPtr MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                 bool is_ca, const std::string& alt_names, bool expired) {
  // Shared by the whole process, so no two certificates made in one run have the same serial
  // number; the first gets 1001.
  static long serial = 1000;
  CertPtr cert(X509_new(), &X509_free);
  // Version numbers are stored zero-based: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Offsets are seconds from now. An expired certificate was valid from ten days ago until one day
  // ago, so its dates are well formed and it fails on expiry alone. The others start an hour back,
  // which makes them valid at once even if the clocks differ slightly, and last 30 days.
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -10L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -24L * 3600);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  }
  // The key has to be in place before the subject key identifier is added below, since that
  // extension is a hash of it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tolvane Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its issuer name is copied from its own
  // subject. That is why the subject entries are filled in before this point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, or 0 on failure, hence the comparison with 0.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate when `cert` is given and otherwise the key, so callers pass null for the
// other one. The key is written without encryption, so a server can load it with no pass phrase.
// The file is closed before the result is checked, so a failed write does not leave it open.
void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "open output");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "write PEM");
}

CertPtr ReadCert(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  Check(f != nullptr, "open CA");
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr), &X509_free);
  std::fclose(f);
  Check(cert != nullptr, "read CA");
  return cert;
}

KeyPtr ReadKey(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  Check(f != nullptr, "open CA key");
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::fclose(f);
  Check(key != nullptr, "read CA key");
  return key;
}

}  // namespace

TestCertificates::TestCertificates(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  ca_ = {dir_ / "ca.pem", dir_ / "ca.key"};
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), "Tolvane Test CA", nullptr, nullptr, true, "", false);
  WritePem(ca_.cert, cert.get(), nullptr);
  WritePem(ca_.key, nullptr, key.get());
}

// Finds or makes the pair for one kind. The certificate file on disk is the record that a kind was
// already made, so a leaf chains to this object's CA provided the folder held no leaves from an
// earlier CA.
CertificateFiles TestCertificates::Server(CertificateKind kind) {
  // Indexed by the enum's value, so the order must follow CertificateKind. The names are also file
  // names: TrustAsTheCaseSays() opens "self_signed.pem" directly.
  static const char* const kNames[] = {"trusted", "other_host", "expired", "self_signed"};
  const std::string stem = kNames[static_cast<int>(kind)];
  CertificateFiles files{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  if (std::filesystem::exists(files.cert)) return files;

  const std::string local_names = "IP:127.0.0.1,DNS:localhost";
  KeyPtr key = NewKey();
  CertPtr ca = ReadCert(ca_.cert);
  KeyPtr ca_key = ReadKey(ca_.key);
  CertPtr cert(nullptr, &X509_free);
  switch (kind) {
    case CertificateKind::kTrusted:
      cert = MakeCert(key.get(), "localhost", ca.get(), ca_key.get(), false, local_names, false);
      break;
    case CertificateKind::kOtherHost:
      cert = MakeCert(key.get(), "other.example", ca.get(), ca_key.get(), false,
                      "DNS:other.example", false);
      break;
    case CertificateKind::kExpired:
      cert = MakeCert(key.get(), "localhost", ca.get(), ca_key.get(), false, local_names, true);
      break;
    case CertificateKind::kSelfSigned:
      cert = MakeCert(key.get(), "localhost", nullptr, nullptr, false, local_names, false);
      break;
  }
  WritePem(files.cert, cert.get(), nullptr);
  WritePem(files.key, nullptr, key.get());
  return files;
}

}  // namespace testing_support
