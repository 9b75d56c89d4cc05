/*
 * Builds a throwaway two-level certificate chain in memory and writes it as PEM.
 * MakeTestCertificates creates both keys, then a self-signed CA, then the server certificate,
 * which needs the finished CA for its issuer name and key identifier. MakeCert and AddExtension
 * report failure as null or false, and nothing is written until both certificates exist. The CA's
 * private key is never written out, so no further certificates can be signed after the call.
 */
#include "file_server/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace file_server {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// OpenSSL parses `value` as configuration text. The context supplies what some values are derived
// from: "hash" reads the public key of `cert`, "keyid" the subject key identifier of `issuer`.
// Both must be set beforehand.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` and `issuer_key` make the certificate self-signed: its own subject becomes the
// issuer name and `key` signs it. Returns null when an extension or the signing fails.
CertPtr MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                 long serial, bool is_ca) {
  CertPtr cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, to 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return CertPtr(nullptr, &X509_free);
  }
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs first so that the file is closed even after a failed write, and so that an error
  // while flushing counts as failure.
  return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool MakeTestCertificates(const std::string& folder, TestCertificates* out) {
  KeyPtr ca_key = MakeKey();
  KeyPtr server_key = MakeKey();
  if (!ca_key || !server_key) return false;
  CertPtr ca = MakeCert(ca_key.get(), "segdl test CA", nullptr, nullptr, 1, true);
  if (!ca) return false;
  CertPtr server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  if (!server) return false;
  out->ca_file = folder + "/ca.pem";
  out->cert_file = folder + "/server.pem";
  out->key_file = folder + "/server-key.pem";
  return WriteCert(out->ca_file, ca.get()) && WriteCert(out->cert_file, server.get()) &&
         WriteKey(out->key_file, server_key.get());
}

}  // namespace file_server
