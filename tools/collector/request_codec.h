// The collector's side of the telemetry wire: unwrapping a request frame with the collector's
// RSA private key (the session key in the header entry "zor_key", then AES-128-CBC, gzip and the
// tagged codec) into its events, and building the reply frame that carries a verdict under the
// same session key.
//
// Thread-safe: a PrivateKey may be used by several threads at once; the functions work on their
// arguments only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace collector {

class PrivateKey {
 public:
  // Parses a PEM private key; null with the reason on failure.
  static std::unique_ptr<PrivateKey> FromPem(const std::string& pem, std::string* error);
  static std::unique_ptr<PrivateKey> FromFile(const std::string& path, std::string* error);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // The plaintext of a PKCS#1 v1.5 block; empty optional when it does not decrypt.
  std::optional<std::string> Decrypt(const std::string& block) const;

 private:
  explicit PrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

struct DecodedEvent {
  std::string event_code;
  int64_t event_time = 0;
  // The parameters in wire order, values as they travel (escaped: "&" as %26 and so on).
  std::vector<std::pair<std::string, std::string>> params;
  nlohmann::json record;  // every field of the event record, by tag
};

struct DecodedRequest {
  std::map<std::string, std::string> header;  // the envelope header, "zor_key" left out
  std::string session_key;                    // for the reply; never logged
  std::string app_key;
  std::string version;
  std::string platform;
  nlohmann::json package;  // every field of the request package but the events, by tag
  std::vector<DecodedEvent> events;
};

// The request inside a frame (2-byte length, package, 0D 0A); empty optional with the reason
// when any layer does not decode.
std::optional<DecodedRequest> DecodeRequestFrame(const std::string& frame, const PrivateKey& key,
                                                 std::string* error);

// A reply frame whose verdict (the response package's result) is `verdict`, encrypted under
// `session_key`.
std::string BuildReplyFrame(const std::string& session_key, int32_t verdict);

}  // namespace collector
