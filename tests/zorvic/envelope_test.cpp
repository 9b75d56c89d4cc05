/*
 * Covers the envelope around a report layer by layer: block padding, Base64, the session key, gzip
 * with AES, the length-and-CRLF frame, and the finished request body. The collector's own decoder
 * and private key open what the client builds, so the two ends are checked against each other.
 * Replies go the other way, built by the collector and unpacked by the client. The session key is
 * shared by the whole process, so tests fetch it with GetSessionKey instead of expecting a fixed
 * value.
 */
#include "zorvic/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <regex>

#include "collector/request_codec.h"
#include "test_bytes.h"
#include "zorvic/zorvic_config.h"

namespace Zorvic {
namespace {

using zorvic_test::Hex;
using zorvic_test::ToHex;

// Loads the private half of the key pair from the file named at build time. On failure the test is
// marked failed with the loader's message and the caller gets null.
std::unique_ptr<collector::PrivateKey> CollectorKey() {
  std::string error;
  auto key = collector::PrivateKey::FromFile(TOLVANE_COLLECTOR_KEY_FILE, &error);
  EXPECT_TRUE(key) << error;
  return key;
}

// The padding byte is the number of bytes added, from 1 to 16. 15 bytes take one byte of 01; 16
// bytes already fill a block and still gain a whole block of 10 hex, so the last byte can always
// be read as a count.
TEST(EnvelopeTest, PaddingFillsTheLastBlockWithItsOwnCount) {
  const struct {
    size_t length;
    size_t padded;
    char byte;
  } cases[] = {{0, 16, 0x10}, {15, 16, 0x01}, {16, 32, 0x10}, {31, 32, 0x01}};
  for (const auto& c : cases) {
    const std::string padded = PadBlocks(std::string(c.length, 'x'));
    ASSERT_EQ(padded.size(), c.padded) << c.length;
    EXPECT_EQ(padded.substr(c.length), std::string(c.padded - c.length, c.byte)) << c.length;
  }
}

TEST(EnvelopeTest, Base64IsTheStandardAlphabetWithPadding) {
  // The last pair reaches the two signs of the alphabet: FB FF splits into the six-bit values 62,
  // 63 and 60, which are "+", "/" and "8".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes.data(), bytes.size()), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
  // 128 bytes make 43 groups of up to three, and 43 times 4 is 172 characters. The wrapped session
  // key has the same size, since it encodes a 128-byte block.
  EXPECT_EQ(Base64Encode(std::string(128, 'k').data(), 128).size(), 172u);
  // In turn: a length that is no multiple of four, too much padding, data after padding, a
  // character outside the alphabet, and a trailing newline.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Z@==", "Zm9v\n"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(EnvelopeTest, TheSessionKeyIsSixteenUpperCaseDigitsThatOnlyTheCollectorUnwraps) {
  const SessionKey* key = GetSessionKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::regex_match(key->key_text, std::regex("[0-9A-F]{16}"))) << key->key_text;
  EXPECT_EQ(key->wrapped.size(), 172u);
  // Compares pointers, not contents: the second call must return the very same object.
  EXPECT_EQ(GetSessionKey(), key);  // drawn once per process

  const auto block = Base64Decode(key->wrapped);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 128u);
  EXPECT_EQ(CollectorKey()->Decrypt(*block), key->key_text);

  // A public key that cannot be read makes generation fail and leaves the output without key text.
  SessionKey other;
  EXPECT_FALSE(GenerateSessionKey("not a key", &other));
  EXPECT_TRUE(other.key_text.empty());
}

TEST(EnvelopeTest, TheKeysCharactersAreKeyAndIvAlike) {
  const std::string key_text = "0123456789ABCDEF";
  const TagBytes plain(std::string(1000, 'p'));
  const auto cipher = EncryptPayloadWithKey(plain, key_text);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->length() % 16, 0u);
  EXPECT_EQ(DecryptPayloadWithKey(*cipher, key_text)->str(), plain.str());

  // The first block is AES-128 of (first plain block XOR the key's ASCII bytes), under the
  // ASCII bytes as key: the digit "0" is the byte 30, not the value 0.
  TagBytes compressed;
  // Compresses the text a second time to learn what was encrypted, which works because the same
  // input gives the same gzip bytes.
  ASSERT_TRUE(GzipCompress(plain, &compressed));
  unsigned char block[16], out[32];
  for (int i = 0; i < 16; ++i)
    block[i] = static_cast<unsigned char>(compressed.data()[i] ^ key_text[i]);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key_text.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &n, block, 16);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ToHex(cipher->str().substr(0, 16)),
            ToHex(std::string(reinterpret_cast<char*>(out), 16)));

  // The first call has the wrong key; the second has 15 bytes, which is not a whole number of
  // blocks. Both give no value instead of damaged text.
  EXPECT_FALSE(DecryptPayloadWithKey(*cipher, "0000000000000000"));
  EXPECT_FALSE(DecryptPayloadWithKey(TagBytes(cipher->str().substr(0, 15)), key_text));
}

// Decrypted data still carries its block padding, so decompression has to end where the gzip
// stream does and ignore what follows. A gzip stream ends in eight bytes of checksum and length,
// so cutting three off must fail even though the text itself is complete. The last case expands to
// 1 MiB against a limit of 1000 bytes and is refused.
TEST(EnvelopeTest, GunzipStopsAtTheStreamsEndAndRefusesACutStream) {
  TagBytes compressed;
  ASSERT_TRUE(GzipCompress(TagBytes("hello"), &compressed));
  TagBytes padded(PadBlocks(compressed.str()));
  TagBytes out;
  EXPECT_EQ(GzipDecompress(padded, &out), 0);
  EXPECT_EQ(out.str(), "hello");
  TagBytes cut(compressed.str().substr(0, compressed.length() - 3));
  TagBytes partial;
  EXPECT_EQ(GzipDecompress(cut, &partial), -1);
  TagBytes bomb;
  ASSERT_TRUE(GzipCompress(TagBytes(std::string(1 << 20, 0)), &bomb));
  TagBytes limited;
  EXPECT_EQ(GzipDecompress(bomb, &limited, 1000), -1);
}

// A package whose encoding is exactly 100 raw bytes, so that the size of the frame around it can
// be worked out by hand.
class HundredBytes : public TagStruct {
 public:
  const char* name() const override { return "test"; }
  int Encode(TagOutputStream& out) const override {
    return out.AppendRaw(std::string(100, 'b').data(), 100);
  }
  int Decode(TagInputStream&) override { return kTagOk; }
};

TEST(EnvelopeTest, AFrameIsItsTotalLengthThePackageAndCrLf) {
  const auto frame = FrameSocketPackage(HundredBytes());
  ASSERT_TRUE(frame);
  // The length counts itself and the line end as well: 2 + 100 + 2 = 104, which is 68 in
  // hexadecimal.
  EXPECT_EQ(frame->length(), 104u);
  EXPECT_EQ(ToHex(frame->str().substr(0, 2)), "00 68");
  EXPECT_EQ(ToHex(frame->str().substr(102)), "0D 0A");
}

TEST(EnvelopeTest, TheBodyIsAFrameTheCollectorsKeyOpens) {
  ZorvicConfig config;
  config.app_key = "4PUM7BXH197MMDB4";
  SetActiveConfig(config);
  std::string body, second;
  ASSERT_TRUE(BuildRequestBody("qv_imp", {{"event_time", "5"}, {"u", "a|b"}}, &body));
  ASSERT_TRUE(BuildRequestBody("qv_clck", {}, &second));

  // The header map: seven entries in their order, the wrapped key the fifth.
  const SessionKey* key = GetSessionKey();
  // Skips the two length bytes, then takes 3 bytes that open the map (its count of seven
  // included), 14 for the first key (two bytes in front of twelve characters) and 3 for its value
  // "2".
  const std::string header = ToHex(body.substr(2, 3 + 14 + 3));
  EXPECT_EQ(header, "08 00 07 06 0C " + zorvic_test::TextHex("sdk_platform") + " 16 01 32");
  // AC is 172, the length of the wrapped key that follows it.
  EXPECT_NE(body.find("\x16\xAC" + key->wrapped), std::string::npos);
  EXPECT_NE(second.find("\x16\xAC" + key->wrapped), std::string::npos);  // one key per process

  std::string error;
  const auto request = collector::DecodeRequestFrame(body, *CollectorKey(), &error);
  ASSERT_TRUE(request) << error;
  // Six entries are left of the seven sent: the decoder takes the wrapped key out and gives it
  // back unwrapped as session_key.
  EXPECT_EQ(request->header, (std::map<std::string, std::string>{{"sdk_platform", "2"},
                                                                 {"encr_type", "rsapost"},
                                                                 {"version", "v2"},
                                                                 {"cmd", "request_v2"},
                                                                 {"vtp_version", "3.0"},
                                                                 {"TYPE_COMPRESS", "2"}}));
  EXPECT_EQ(request->session_key, key->key_text);
  EXPECT_EQ(request->app_key, "4PUM7BXH197MMDB4");
  ASSERT_EQ(request->events.size(), 1u);
  EXPECT_EQ(request->events[0].event_code, "qv_imp");
  EXPECT_EQ(request->events[0].event_time, 5);
  // event_time stays among the parameters although it also fills the event's own time, and "|"
  // travels as %7C.
  EXPECT_EQ(request->events[0].params, (std::vector<std::pair<std::string, std::string>>{
                                           {"event_time", "5"}, {"u", "a%7Cb"}}));

  EXPECT_FALSE(BuildRequestBody("", {}, &body));
  // A package above what a 16-bit length can frame is refused, not sent with a wrong length.
  std::string kept = body;
  // The text has to stay large after gzip. Drawn from 90 characters, each carries about 6.5 bits,
  // so 100000 of them need some 81000 bytes, above the 65535 that 16 bits can hold. Repeated text
  // would shrink to fit. The fixed seed makes every run the same.
  std::mt19937 random(3);
  std::string random_text;
  for (int i = 0; i < 100000; ++i) random_text.push_back(static_cast<char>('!' + random() % 90));
  EXPECT_FALSE(BuildRequestBody("big", {{"v", random_text}}, &body));
  // A refused build leaves the caller's earlier body untouched.
  EXPECT_EQ(body, kept);
}

TEST(EnvelopeTest, RepliesGiveTheirVerdictOrNone) {
  const std::string key = GetSessionKey()->key_text;
  for (int32_t verdict : {0, -1, 7}) {
    const std::string reply = collector::BuildReplyFrame(key, verdict);
    const auto package = ParseSocketResponse(reply.data(), reply.size());
    ASSERT_TRUE(package);
    const auto result = UnpackResponsePackage(package->payload);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->result, verdict);
  }
  EXPECT_FALSE(ParseSocketResponse("abc", 3));
  // Valid ciphertext of something that is not gzip data.
  const TagBytes not_gzip = TagBytes(PadBlocks("plain text"));
  // Encrypts by hand, with the session key's text as both key and IV as the client does. PadBlocks
  // has already padded the data, so the cipher's own padding is turned off. Decryption then
  // succeeds and gunzip is the step that has to refuse.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string cipher(not_gzip.length(), '\0');
  int n = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(not_gzip.data()), not_gzip.length());
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_FALSE(UnpackResponsePackage(cipher));
  EXPECT_FALSE(UnpackResponsePackage(cipher.substr(0, 17)));
}

}  // namespace
}  // namespace Zorvic
