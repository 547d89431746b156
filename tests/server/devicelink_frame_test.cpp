/*
 * Checks how decodeFrame turns a board's payload, a 16-byte IV followed by AES-CBC ciphertext,
 * into a plaintext and a message, or into a fault with an error text. Payloads are mostly built
 * with aesCbcEncrypt; one test uses published vectors instead, so that an error shared by
 * encryption and decryption cannot cancel out. A further test keeps one frameCipher across several
 * frames and keys, and the last covers the text form of peer addresses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/server/devicelink.h"
#include "tests/support/sensorgate.h"

namespace {

// 16 bytes, which selects AES-128.
const std::string key16(16, 'k');
const std::string iv("0123456789abcdef", 16);

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Reads two digits at a time: "2b7e" gives the bytes 0x2b and 0x7e. An odd last digit is dropped
// silently, and a pair such as "zz" makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A payload of the given length: the IV, then ciphertext (encrypted when whole blocks, so a
// decoding payload is a real one; otherwise filler bytes).
std::vector<std::uint8_t> payloadOfLength(std::size_t length, const std::string& key = key16) {
  // Too short even for the IV, so there is nothing to encrypt.
  if (length < 16) return bytes(std::string(length, 'p'));
  std::size_t rest = length - 16;
  if (rest % 16 != 0) return bytes(iv + std::string(rest, 'c'));
  // The plaintext is as long as the space after the IV, and encryption must not add padding, or
  // the payload would miss the length asked for.
  std::string plain(rest, '\0');
  // Without the check, replace would grow an empty plaintext to 5 bytes and the IV-only case would
  // be lost. The explicit length 5 keeps the zero bytes, at which a plain C string would end.
  if (rest >= 5) plain.replace(0, 5, std::string("\x01\x02\x00\x00\x03", 5));
  return bytes(iv + aesCbcEncrypt(key, iv, plain));
}

struct lengthCase {
  const char* name;
  std::size_t length;
  frameFault fault;
};

TEST(decodeFrame, payloadLengths) {
  // What counts is the length less the 16 bytes of IV. 33 leaves 17, one past a block; 65520
  // leaves 65504, which is 4094 whole blocks; 65535 leaves 65519, 15 bytes past a block.
  const lengthCase cases[] = {
      {"nothing", 0, frameFault::shortPayload},
      {"iv cut short", 15, frameFault::shortPayload},
      {"iv only, empty plaintext", 16, frameFault::emptyPlaintext},
      {"one byte past a block", 33, frameFault::partialBlock},
      {"shortest message", 32, frameFault::none},
      {"two blocks", 48, frameFault::none},
      {"longest whole-block payload", 65520, frameFault::none},
      {"longest payload, not whole blocks", 65535, frameFault::partialBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decodeFrame(7, key16, payloadOfLength(c.length));
    EXPECT_EQ(frame.fault, c.fault);
    if (c.fault == frameFault::none) {
      EXPECT_TRUE(frame.error.empty());
      EXPECT_EQ(frame.plaintext.size(), c.length - 16);
      EXPECT_EQ(frame.msg.id, 7);
      // Bytes 01 02 00 00 read in little-endian order are 0x0201, which is 513; the fifth byte, 3,
      // is not zero and so means light.
      EXPECT_EQ(frame.msg.acc, 513u);
      EXPECT_TRUE(frame.msg.light);
    } else {
      EXPECT_FALSE(frame.error.empty());
      EXPECT_EQ(frame.error.find('\n'), std::string::npos) << "a failure is one line";
    }
    if (c.fault == frameFault::emptyPlaintext) {
      EXPECT_EQ(frame.plaintext, "");
    }
  }
}

TEST(decodeFrame, exampleMessageKeepsItsPadding) {
  // 48-byte payload, 32-byte plaintext: the board's padding stays in the plaintext.
  std::string plain =
      std::string("\x01\x02\x00\x00\x03", 5) + std::string(11, '\0') + std::string(16, '\x10');
  // The last 16 bytes, each 0x10, form a complete PKCS#7 padding block. A decoder that stripped
  // padding would return 16 bytes here instead of 32.
  auto frame = decodeFrame(7, key16, bytes(iv + aesCbcEncrypt(key16, iv, plain)));
  ASSERT_EQ(frame.fault, frameFault::none) << frame.error;
  EXPECT_EQ(toHex(frame.plaintext),
            "0102000003000000000000000000000010101010101010101010101010101010");
  EXPECT_EQ(frame.msg.acc, 513u);
  EXPECT_TRUE(frame.msg.light);
}

TEST(decodeFrame, knownAnswerForEachKeySize) {
  // First block of the CBC vectors of NIST SP 800-38A, independent of our own encryption.
  struct vector {
    const char* name;
    const char* key;
    const char* ciphertext;
  };
  const vector vectors[] = {
      {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
      {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8"},
      {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto payload = bytes(unhex("000102030405060708090a0b0c0d0e0f") + unhex(v.ciphertext));
    auto frame = decodeFrame(1, unhex(v.key), payload);
    ASSERT_EQ(frame.fault, frameFault::none) << frame.error;
    EXPECT_EQ(toHex(frame.plaintext), "6bc1bee22e409f96e93d7e117393172a");
    // The plaintext starts with 6b c1 be e2, lowest byte first, and its fifth byte 2e is not zero,
    // hence light.
    EXPECT_EQ(frame.msg.acc, 0xe2bec16bu);
    EXPECT_TRUE(frame.msg.light);
  }
}

TEST(decodeFrame, badKeyLengthIsReportedBeforeThePayload) {
  struct keyCase {
    std::size_t keyLength;
    std::size_t payloadLength;
  };
  // Payload lengths 0 and 33 would be faults of their own, shortPayload and partialBlock; wanting
  // badKey for them fixes the order of the checks. Lengths 0 and 33 for the key cover a missing
  // one and one byte more than AES-256 takes.
  const keyCase cases[] = {{20, 32}, {20, 0}, {20, 33}, {0, 32}, {33, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.keyLength << ", L " << c.payloadLength);
    auto frame =
        decodeFrame(3, std::string(c.keyLength, 'k'), bytes(std::string(c.payloadLength, 'p')));
    EXPECT_EQ(frame.fault, frameFault::badKey);
    EXPECT_EQ(frame.error, "invalid AES key length: " + std::to_string(c.keyLength) + " bytes");
  }
}

TEST(decodeFrame, lightAndAccelerometerBytes) {
  struct valueCase {
    const char* name;
    // A std::string built with its length, because the values contain zero bytes.
    std::string head;  // plaintext bytes 0 to 4
    std::uint32_t acc;
    bool light;
  };
  const valueCase cases[] = {
      {"light byte 0x00", std::string("\x01\x02\x00\x00\x00", 5), 513, false},
      {"light byte 0x01", std::string("\x01\x02\x00\x00\x01", 5), 513, true},
      {"light byte 0xff", std::string("\x01\x02\x00\x00\xff", 5), 513, true},
      {"little-endian order", std::string("\x04\x03\x02\x01\x00", 5), 0x01020304, false},
      {"largest value", std::string("\xff\xff\xff\xff\x00", 5), 0xffffffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes after the light flag are ignored, whatever they hold.
    std::string plain = c.head + std::string(11, '\x5a');
    // 65535 is the largest 16-bit id; it must come back unchanged, not as a negative number.
    auto frame = decodeFrame(65535, key16, bytes(iv + aesCbcEncrypt(key16, iv, plain)));
    ASSERT_EQ(frame.fault, frameFault::none) << frame.error;
    EXPECT_EQ(frame.msg.id, 65535);
    EXPECT_EQ(frame.msg.acc, c.acc);
    EXPECT_EQ(frame.msg.light, c.light);
  }
}

// A connection's cipher keeps its key schedule from frame to frame: each frame still takes its
// own IV, no padding is ever stripped, and a new key takes effect at once.
TEST(frameCipher, framesInTurnOnOneCipher) {
  // 32 bytes against the 16 of key16, so changing keys also changes the AES key size within the
  // same cipher.
  const std::string otherKey(32, 'o');
  const std::string otherIv("fedcba9876543210", 16);
  struct step {
    const char* name;
    const std::string& key;
    const std::string& iv;
    std::string plain;
  };
  // Several plaintexts end in bytes that look like valid padding, such as eleven times 0x07, and
  // one is all zeros. Every one must come back at full length.
  const step steps[] = {
      {"first frame", key16, iv, std::string("\x01\x00\x00\x00\x01", 5) + std::string(11, '\0')},
      {"same key, other IV", key16, otherIv,
       std::string("\x02\x00\x00\x00\x00", 5) + std::string(27, '\x10')},
      {"no valid padding", key16, iv, std::string(16, '\0')},
      {"new key", otherKey, iv, std::string("\x03\x00\x00\x00\x01", 5) + std::string(11, '\x07')},
      {"old key again", key16, otherIv,
       std::string("\x04\x00\x00\x00\x00", 5) + std::string(11, '\x01')},
  };
  frameCipher cipher;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Sets the key at the first, fourth and fifth step. The second and third run on the schedule
    // already in place, where an IV left over from the frame before would spoil the first block.
    if (!cipher.hasKey(s.key)) cipher.setKey(s.key);
    auto frame = decodeFrame(9, cipher, bytes(s.iv + aesCbcEncrypt(s.key, s.iv, s.plain)));
    ASSERT_EQ(frame.fault, frameFault::none) << frame.error;
    EXPECT_EQ(toHex(frame.plaintext), toHex(s.plain));
  }
}

TEST(peerAddressText, formsOfAddresses) {
  namespace ip = boost::asio::ip;
  struct addressCase {
    const char* address;
    unsigned short port;
    const char* text;
  };
  // An IPv4 address mapped into IPv6 is shown in its plain IPv4 form. Real IPv6 addresses get
  // brackets, since otherwise the colon before the port could not be told from those of the
  // address.
  const addressCase cases[] = {
      {"127.0.0.1", 40000, "127.0.0.1:40000"},
      {"::ffff:127.0.0.1", 40001, "127.0.0.1:40001"},
      {"::1", 40002, "[::1]:40002"},
      {"fe80::1", 1, "[fe80::1]:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(peerAddressText(ip::tcp::endpoint(ip::make_address(c.address), c.port)), c.text);
  }
}

}  // namespace
