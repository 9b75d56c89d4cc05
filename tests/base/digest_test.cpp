/*
 * Checks the MD5, XXTEA and Base64 helpers against known values and against each other. MD5 is run
 * in one call, in pieces and from files, and the three ways must agree. XXTEA is tested in layers:
 * the bare block cipher on words, then messages that carry their length, then the Base64 text form
 * built from those messages. Bad input is expected to give a null pointer, an empty string, false
 * or the word "null", depending on the function.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/md5.h"
#include "base/text.h"
#include "base/xxtea.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using testing_support::TempMachine;
using testing_support::WriteFile;

// The XXTEA message functions return buffers that the caller must release with std::free;
// unique_ptr's default delete would not match.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

TEST(Md5Test, MatchesTheReferenceSuite) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(Md5Hex(k.input.data(), static_cast<uint32_t>(k.input.size())), k.digest);
}

TEST(Md5Test, IncrementalUpdatesAcrossBlockBoundariesMatchOneShot) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // MD5 works on 64-byte blocks. These steps feed single bytes, one less than a block, exactly
  // one, one more, and several blocks with a rest.
  for (uint32_t step : {1u, 63u, 64u, 65u, 333u}) {
    Md5Context ctx;
    Md5Init(&ctx);
    for (uint32_t off = 0; off < data.size(); off += step) {
      // The last piece is cut to what is left: with step 333 the pieces are 333, 333, 333 and 1.
      const uint32_t n = std::min<uint32_t>(step, static_cast<uint32_t>(data.size()) - off);
      Md5Update(&ctx, reinterpret_cast<const uint8_t*>(data.data()) + off, n);
    }
    uint8_t digest[16];
    Md5Final(digest, &ctx);
    EXPECT_EQ(HexEncode(digest, 16), Md5Hex(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_EQ(ctx.state[0], 0u);  // the context is cleared
  }
}

TEST(Md5Test, FileDigestsMatchMemoryDigestsAndMissingFilesGiveNull) {
  TempMachine machine(TempMachine::DefaultFacts());
  const auto dir = machine.root() / "drives" / "C" / "d";
  // Three full 65536-byte blocks and 17 bytes more, so reading must also handle a short last
  // block.
  std::string big(3 * 65536 + 17, '\0');
  // The multiplier makes the same position differ from one 65536-byte block to the next, so a
  // lost, repeated or swapped block changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"block", std::string(65536, 'x')},  // one full block, then an empty read
      {"big", big},
  };
  for (const auto& k : cases) {
    WriteFile(dir / k.name, k.content);
    EXPECT_EQ(FileMd5Hex(L"C:\\d\\" + std::wstring(k.name, k.name + strlen(k.name))),
              Md5Hex(k.content.data(), static_cast<uint32_t>(k.content.size())))
        << k.name;
  }
  // The word "null" cannot be confused with an empty file, which has a real digest.
  EXPECT_EQ(FileMd5Hex(L"C:\\d\\missing"), "null");
  EXPECT_EQ(FileMd5Hex(L"C:\\d"), "null");  // a folder is not a file
  // A path that climbs above the drive's root gives the same answer as a missing file.
  EXPECT_EQ(FileMd5Hex(L"C:\\..\\..\\etc\\hostname"), "null");
}

TEST(XxteaTest, BlockCipherMatchesTheKnownVector) {
  uint32_t key[4] = {0, 0, 0, 0};
  uint32_t v[2] = {0, 0};
  // Works in place: v now holds the cipher words, which the decrypting call below turns back.
  XxteaEncryptBlock(v, 2, key);
  EXPECT_EQ(v[0], 0x053704abu);
  EXPECT_EQ(v[1], 0x575d8c80u);
  XxteaDecryptBlock(v, 2, key);
  EXPECT_EQ(v[0], 0u);
  EXPECT_EQ(v[1], 0u);
}

TEST(XxteaTest, MessagesCarryTheirLengthAndRoundTrip) {
  const uint8_t plain[] = {'h', 'e', 'l', 'l', 'o'};
  size_t cipher_size = 0;
  std::unique_ptr<uint8_t, FreeDeleter> cipher(XxteaEncrypt(plain, 5, "key", &cipher_size));
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher_size, 12u);  // two data words and the length word
  // One zero byte follows the data and is not counted in cipher_size.
  EXPECT_EQ(cipher.get()[12], 0);
  size_t plain_size = 0;
  std::unique_ptr<uint8_t, FreeDeleter> back(
      XxteaDecrypt(cipher.get(), cipher_size, "key", &plain_size));
  ASSERT_TRUE(back);
  // The stored length removes the padding: 5 bytes come back, not the 8 of the two data words.
  EXPECT_EQ(plain_size, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.get()), plain_size), "hello");
  EXPECT_EQ(XxteaEncrypt(plain, 0, "key", &cipher_size), nullptr);
  EXPECT_EQ(XxteaDecrypt(plain, 0, "key", &cipher_size), nullptr);
}

TEST(XxteaTest, KeysEndAtTheirFirstZeroByteAndAfterSixteenBytes) {
  const std::string plain = "secret json";
  // A key is read as a C string, so "xy" after the zero must make no difference.
  const char with_tail[] = {'a', 'b', 'c', '\0', 'x', 'y', '\0'};
  EXPECT_EQ(XxteaEncryptToBase64("abc", plain), XxteaEncryptToBase64(with_tail, plain));
  EXPECT_EQ(XxteaEncryptToBase64("0123456789abcdef", plain),
            XxteaEncryptToBase64("0123456789abcdefEXTRA", plain));
  // Guards against a key that is ignored, which would satisfy the two checks above.
  EXPECT_NE(XxteaEncryptToBase64("abc", plain), XxteaEncryptToBase64("abd", plain));
}

TEST(XxteaTest, Base64FormRoundTripsAndRejectsBadText) {
  // Lengths 1 to 4 cover every remainder of a four-byte word.
  for (std::string plain : std::initializer_list<std::string>{
           "a", "ab", "abc", "abcd", "{\"k\":\"\xE4\xB8\xAD\"}", std::string(1000, 'z')}) {
    const std::string text = XxteaEncryptToBase64("machine-id", plain);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(XxteaDecryptFromBase64("machine-id", text.c_str()), plain);
  }
  EXPECT_EQ(XxteaEncryptToBase64("k", ""), "");
  // Seven bytes fill two words; with the length word that is 12 bytes, or 16 Base64 characters.
  // The cuts at 4 and 8 below therefore fall on whole groups of four.
  const std::string good = XxteaEncryptToBase64("k", "payload");
  const std::string bad[] = {
      "",
      "QUJD==",                                     // length 6
      good.substr(0, good.size() - 4),              // length word out of range after deciphering
      "A=AA" + good,                                // padding inside the text
      good.substr(0, 4) + "!@#$" + good.substr(8),  // characters outside the alphabet
      std::string("\xFF\xFE\xFD\xFC"),
  };
  for (const auto& t : bad) EXPECT_EQ(XxteaDecryptFromBase64("k", t.c_str()), "") << t;
  EXPECT_EQ(XxteaDecryptFromBase64("other key", good.c_str()), "");
  EXPECT_EQ(XxteaDecryptFromBase64("k", nullptr), "");
}

TEST(Base64Test, MatchesTheStandardVectors) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& k : cases) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(k.plain.data()), k.plain.size()),
              k.text);
    std::string back;
    if (!k.text.empty()) {
      ASSERT_TRUE(Base64Decode(k.text.data(), k.text.size(), &back));
      EXPECT_EQ(back, k.plain);
    }
  }
  std::string out;
  // The three refusals are data after padding, a single character that holds only six bits, and a
  // length that is not a multiple of four.
  EXPECT_FALSE(Base64Decode("Zg=a", 4, &out));
  EXPECT_FALSE(Base64Decode("Z===", 4, &out));
  EXPECT_FALSE(Base64Decode("Zm9vYg=", 7, &out));
}

}  // namespace

}  // namespace base
