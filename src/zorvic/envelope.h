// The envelope: how one report becomes the bytes the uploader sends, and the collector's reply
// bytes become its verdict. Innermost first, a request is the encoded RequestPackage, gzip,
// PKCS#7 padding to 16-byte blocks, AES-128-CBC under the process's session key (the key's 16
// ASCII characters are key and IV alike), a SocketRequestPackage whose header carries the
// session key wrapped with the collector's RSA public key (PKCS#1 v1.5, base64), and a frame:
// 2-byte big-endian total length, the package, 0D 0A. The reply comes back the same way under the
// same key.
//
// The session key is drawn once per process, at the first body built. There is no built-in
// fallback key: when no key can be drawn or wrapped no body is built, and the next report tries
// again. Nothing here logs the key or its wrapped form.
//
// Thread-safe: every function may run on any thread; the session key is created under a lock
// and read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zorvic/packets.h"
#include "zorvic/tag_codec.h"

namespace Zorvic {

// A frame's length field is 16 bits: a package may hold at most this many bytes.
inline constexpr uint32_t kMaxFramedPackage = 65535 - 4;

struct SessionKey {
  std::string key_text;  // 16 upper-case hexadecimal characters
  std::string wrapped;   // 172 base64 characters: the key text under the collector's key
};

// The process's session key, drawn on first use; null (and drawn again at the next call) when
// no random bytes could be drawn or the wrap failed.
const SessionKey* GetSessionKey();
// Draws 8 random bytes into a new key text and wraps it with `public_key_pem`; false on failure.
bool GenerateSessionKey(const std::string& public_key_pem, SessionKey* key);
// The collector's public key (PEM) the client was built with.
const std::string& CollectorPublicKey();

// `text` encrypted with the PEM public key under PKCS#1 v1.5 padding, in base64; empty on
// failure.
std::string RsaEncryptBase64(const std::string& text, const std::string& public_key_pem);

// Standard base64 with "=" padding and no line breaks.
std::string Base64Encode(const void* bytes, size_t count);
// The bytes of standard base64 text; empty optional for anything else.
std::optional<std::string> Base64Decode(const std::string& text);

// Appends the gzip stream of `input` to `output`; false on failure.
bool GzipCompress(const TagBytes& input, TagBytes* output);
// Appends what a gzip stream inflates to (bytes after its end are ignored); -1 for damaged,
// incomplete or oversized (above `max_output` bytes) data, else 0.
int GzipDecompress(const TagBytes& input, TagBytes* output, size_t max_output = 16 << 20);

// PKCS#7: 1 to 16 bytes, each holding their count, to a whole number of blocks.
std::string PadBlocks(const std::string& bytes);

// gzip, padding and AES-128-CBC under `key_text` (16 characters); empty optional on failure.
std::optional<TagBytes> EncryptPayloadWithKey(const TagBytes& plain, const std::string& key_text);
// AES-128-CBC decryption under `key_text` and gunzip (the padding goes to gunzip, which stops at
// the stream's end); empty optional for a length that is not whole blocks, or damaged data.
std::optional<TagBytes> DecryptPayloadWithKey(const TagBytes& cipher, const std::string& key_text);
// The same under the process's session key.
std::optional<TagBytes> EncryptPayload(const TagBytes& plain);
std::optional<TagBytes> DecryptPayload(const TagBytes& cipher);

// The header's seven entries and the ciphertext.
std::unique_ptr<SocketRequestPackage> MakeSocketRequestPackage(const TagBytes& cipher,
                                                               const std::string& wrapped_key);
// The frame of an encoded package; empty optional when the package is too long for a frame.
std::optional<TagBytes> FrameSocketPackage(const TagStruct& package);
std::optional<TagBytes> FrameSocketRequest(const SocketRequestPackage& package);
// The package bytes inside a frame: between the length and the last two bytes. Empty optional
// when the frame is shorter than 4 bytes.
std::optional<std::string> UnframeSocketPackage(const std::string& frame);

// The framed, encrypted request of one event, named with the active configuration's key. False
// (the body untouched) for an empty event code, a package too long for a frame, or any failure.
bool BuildRequestBody(const std::string& event_code, const Params& params, std::string* body);

// The reply package of a reply frame; null when it cannot be decoded.
std::unique_ptr<SocketResponsePackage> ParseSocketResponse(const char* bytes, int64_t length);
// The verdict inside a reply package's payload (under the session key); null when it cannot be
// decrypted, decoded, or holds no "detail".
std::unique_ptr<ResponsePackage> UnpackResponsePackage(const std::string& payload);
std::unique_ptr<ResponsePackage> UnpackResponsePackageWithKey(const std::string& payload,
                                                              const std::string& key_text);

}  // namespace Zorvic
