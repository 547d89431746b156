#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "server/server/devicelink.h"
#include "tests/support/sensorgate.h"
#include "tools/sealed_frame.h"

namespace {

const std::string key16 = fromHex("000102030405060708090a0b0c0d0e0f");
const std::string key24 = fromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
const std::string key32 =
    fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// A frame cut into what openSealedFrame takes: the header's bytes and the payload.
struct splitFrame {
  std::array<std::uint8_t, 4> header{};
  std::vector<std::uint8_t> payload;
};

splitFrame split(const std::string& frame) {
  splitFrame out;
  for (std::size_t i = 0; i < 4; ++i) out.header[i] = static_cast<std::uint8_t>(frame[i]);
  out.payload.assign(frame.begin() + 4, frame.end());
  return out;
}

openedFrame open(const std::string& frame, const std::string& key) {
  const splitFrame parts = split(frame);
  return openSealedFrame(parts.header, key, parts.payload);
}

// The frames of docs/protocol.md's table, as the firmware encoder makes them.
struct testVector {
  const char* name;
  std::uint16_t id;
  const std::string& key;
  std::uint64_t counter;
  const char* plaintext;
  const char* frame;
  std::uint32_t acc;
  bool light;
};
const testVector vectors[] = {
    {"AES-128, first frame of boot 1", 7, key16, 4294967296u, "0102000001",
     "07001d0000000000010000007315b2ba5ddc5af832d1d6221f122373b07c79ee7d", 513, true},
    {"AES-192, frame 5 of boot 2, padded", 300, key24, 8589934597u,
     "ffffffff000000000000000000000000",
     "2c0128000500000002000000666b8e7fee55be2f3d6aec8b51a38195df89fc6a315c70bcfd35ad3e5fce719b",
     0xffffffffu, false},
    {"AES-256, counter 1", 65535, key32, 1, "0500000000",
     "ffff1d0001000000000000004ec561ab2b554acad070f9f6f897d4253df859f1cc", 5, false},
};

TEST(sealedFrame, testVectorsOpenAndBothEncodersMakeThem) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const std::string plaintext = fromHex(v.plaintext);
    std::vector<std::uint8_t> made(plaintext.size() + SEALED_FRAME_OVERHEAD);
    const int length = sealed_frame_encode(
        made.data(), made.size(), v.id, reinterpret_cast<const std::uint8_t*>(v.key.data()),
        v.key.size(), v.counter, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
        plaintext.size());
    ASSERT_EQ(length, static_cast<int>(made.size()));
    EXPECT_EQ(toHex(std::string(made.begin(), made.end())), v.frame) << "firmware encoder";
    EXPECT_EQ(toHex(buildSealedFrame(v.id, v.key, v.counter, plaintext)), v.frame) << "OpenSSL";

    const openedFrame opened = open(fromHex(v.frame), v.key);
    ASSERT_EQ(opened.fault, sealedFault::none) << opened.error;
    EXPECT_EQ(opened.counter, v.counter);
    EXPECT_EQ(toHex(opened.plaintext), v.plaintext);
    EXPECT_EQ(opened.msg.id, v.id);
    EXPECT_EQ(opened.msg.acc, v.acc);
    EXPECT_EQ(opened.msg.light, v.light);
  }
}

TEST(sealedFrame, firmwareEncoderRefusesWhatTheServerWouldNot) {
  std::vector<std::uint8_t> room(64);
  const std::uint8_t plain[6] = {1, 2, 3, 4, 5, 6};
  auto encode = [&](std::size_t keyLength, std::size_t plainLength, std::size_t roomSize) {
    return sealed_frame_encode(room.data(), roomSize, 1,
                               reinterpret_cast<const std::uint8_t*>(key32.data()), keyLength, 1,
                               plain, plainLength);
  };
  EXPECT_EQ(encode(20, 5, room.size()), -1) << "no AES key size";
  EXPECT_EQ(encode(16, 4, room.size()), -1) << "no room for the value and the flag";
  EXPECT_EQ(encode(16, 6, 6 + SEALED_FRAME_OVERHEAD - 1), -1) << "the frame does not fit";
  EXPECT_EQ(encode(16, 6, 6 + SEALED_FRAME_OVERHEAD), 6 + SEALED_FRAME_OVERHEAD);
  EXPECT_EQ(sealed_frame_counter(2, 5), 8589934597u);
  EXPECT_GT(sealed_frame_counter(3, 0), sealed_frame_counter(2, 0xffffffffu))
      << "a new boot's first frame is above every frame of the boot before";
}

// Any change to a sealed frame's bytes makes it a forgery: the header is authenticated, the
// counter and the ID are in the nonce, and the tag covers the ciphertext.
TEST(sealedFrame, everyBitFlippedIsABadTag) {
  const std::string good =
      buildSealedFrame(7, key16, 4294967296u, fromHex("0102000001") + std::string(11, '\0'));
  ASSERT_EQ(open(good, key16).fault, sealedFault::none);
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string flipped = good;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    const openedFrame opened = open(flipped, key16);
    const std::size_t at = bit / 8;
    const char* part = at < 4                  ? "header"
                       : at < 12               ? "counter"
                       : at + 16 < good.size() ? "text"
                                               : "tag";
    EXPECT_EQ(opened.fault, sealedFault::badTag) << part << " bit " << bit;
    EXPECT_TRUE(opened.plaintext.empty()) << "nothing of a forgery is handed out";
  }
}

TEST(sealedFrame, refusals) {
  const std::string plain = fromHex("0102000001");
  const std::string good = buildSealedFrame(7, key16, 9, plain);
  std::string otherBoard = good;  // board 8, given the same key: its nonces differ
  otherBoard[0] = 8;
  struct refusal {
    const char* name;
    std::string frame;
    const std::string& key;
    sealedFault fault;
  };
  const refusal cases[] = {
      {"another key", good, key32, sealedFault::badTag},
      {"a plain frame", buildFrame(7, key16, boardPlaintext(513, 1)), key16, sealedFault::badTag},
      {"another board with the same key", otherBoard, key16, sealedFault::badTag},
      {"zero bytes where the tag was", good.substr(0, good.size() - 16) + std::string(16, '\0'),
       key16, sealedFault::badTag},
      {"verified, but four bytes of plaintext", buildSealedFrame(7, key16, 9, plain.substr(0, 4)),
       key16, sealedFault::tooShort},
      {"verified, no plaintext at all", buildSealedFrame(7, key16, 9, ""), key16,
       sealedFault::tooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const openedFrame opened = open(c.frame, c.key);
    EXPECT_EQ(opened.fault, c.fault);
    EXPECT_FALSE(opened.error.empty());
    EXPECT_EQ(opened.error.find('\n'), std::string::npos) << "a reason is one line";
    EXPECT_TRUE(opened.plaintext.empty());
  }
}

// As a stream reader hands it over: the header names the length cut to.
TEST(sealedFrame, truncatedAtEveryLength) {
  const std::string good = buildSealedFrame(7, key16, 3, fromHex("0102000001") + "padding");
  const std::size_t length = good.size() - 4;
  for (std::size_t cut = 0; cut < length; ++cut) {
    SCOPED_TRACE(cut);
    std::string frame = frameHeader(7, static_cast<std::uint16_t>(cut)) + good.substr(4, cut);
    const openedFrame opened = open(frame, key16);
    EXPECT_EQ(opened.fault, cut < sealedOverhead ? sealedFault::tooShort : sealedFault::badTag);
  }
}

TEST(sealedFrame, keyOfNoAesSizeIsCheckedFirst) {
  for (std::size_t keyLength : {0u, 15u, 20u, 33u}) {
    SCOPED_TRACE(keyLength);
    for (std::size_t payload : {0u, 29u}) {
      const openedFrame opened =
          openSealedFrame({7, 0, static_cast<std::uint8_t>(payload), 0},
                          std::string(keyLength, 'k'), std::vector<std::uint8_t>(payload, 0));
      EXPECT_EQ(opened.fault, sealedFault::badKey);
      EXPECT_EQ(opened.error, "invalid AES key length: " + std::to_string(keyLength) + " bytes");
    }
  }
}

TEST(sealedFrame, nonceLayout) {
  EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(sealedNonce(0x1234, 0).data()), 12)),
            "341200000000000000000000");
  const auto nonce = sealedNonce(65535, 0x0102030405060708u);
  EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(nonce.data()), 12)),
            "ffff00000807060504030201");
}

// One connection's cipher serves plain and sealed frames, a key change and a forgery between
// good frames: each frame opens on its own.
TEST(frameCipher, sealedAndPlainFramesInTurn) {
  const std::string plain = fromHex("0102000001");
  struct step {
    const char* name;
    const std::string& key;
    std::string frame;  // sealed; a plain frame when empty
    sealedFault fault;
  };
  const step steps[] = {
      {"sealed", key16, buildSealedFrame(7, key16, 1, plain), sealedFault::none},
      {"plain", key16, "", sealedFault::none},
      {"sealed again, a later counter", key16, buildSealedFrame(7, key16, 2, plain),
       sealedFault::none},
      {"a forgery", key16, buildSealedFrame(7, key24, 3, plain), sealedFault::badTag},
      {"good after the forgery", key16, buildSealedFrame(7, key16, 4, plain), sealedFault::none},
      {"new key", key32, buildSealedFrame(7, key32, 5, plain), sealedFault::none},
      {"plain under the new key", key32, "", sealedFault::none},
  };
  frameCipher cipher;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!cipher.hasKey(s.key)) cipher.setKey(s.key);
    if (s.frame.empty()) {
      const std::string frame = buildFrame(7, s.key, boardPlaintext(513, 1));
      const std::vector<std::uint8_t> payload(frame.begin() + 4, frame.end());
      EXPECT_EQ(decodeFrame(7, cipher, payload).fault, frameFault::none);
      continue;
    }
    const splitFrame parts = split(s.frame);
    const openedFrame opened = openSealedFrame(parts.header, cipher, parts.payload);
    EXPECT_EQ(opened.fault, s.fault) << opened.error;
    if (s.fault == sealedFault::none) {
      EXPECT_EQ(opened.msg.acc, 513u);
    }
  }
}

}  // namespace
