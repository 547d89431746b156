#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/server/framereader.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct frameShape {
  std::uint16_t id;
  std::uint16_t length;
};

bytes frameBytes(const frameShape& f) {
  bytes out = {static_cast<std::uint8_t>(f.id & 0xff), static_cast<std::uint8_t>(f.id >> 8),
               static_cast<std::uint8_t>(f.length & 0xff),
               static_cast<std::uint8_t>(f.length >> 8)};
  for (std::size_t i = 0; i < f.length; ++i)
    out.push_back(static_cast<std::uint8_t>(f.id * std::size_t{31} + i * 7));
  return out;
}

bytes streamOf(const std::vector<frameShape>& frames) {
  bytes out;
  for (const auto& f : frames) {
    bytes one = frameBytes(f);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// What a reader yields, written down as text: "H id len" for a header, "F id len <first and
// last payload byte>" for a frame.
std::string describe(const frameEvent& e) {
  std::string text = (e.Kind == frameEvent::header ? "H " : "F ") + std::to_string(e.Header.ID) +
                     " " + std::to_string(e.Header.Length);
  // front and back must not be called on an empty payload, so a frame of length 0 ends after its
  // length. A frame of id 7 and 32 bytes reads "F 7 32 217/178".
  if (e.Kind == frameEvent::frame && !e.Payload.empty())
    text += " " + std::to_string(e.Payload.front()) + "/" + std::to_string(e.Payload.back());
  return text;
}

std::vector<std::string> expectedEvents(const std::vector<frameShape>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    bytes one = frameBytes(f);
    // Starts out as a header event; Kind is set only for the second text. Payload is a view into
    // one, so it has to be described before this round ends.
    frameEvent e;
    e.Header.ID = f.id;
    e.Header.Length = f.length;
    out.push_back(describe(e));
    e.Kind = frameEvent::frame;
    e.Payload = {one.data() + 4, f.length};
    out.push_back(describe(e));
  }
  return out;
}

// Turns each event into text at once, because its payload is a view that is not to be relied on
// after further reads.
void drain(frameReader& reader, std::vector<std::string>& events) {
  frameEvent e;
  while (reader.next(e)) events.push_back(describe(e));
}

// Feeds the stream as a socket would deliver it: at most maxRead bytes a read, and never more
// than the reader's room; the reader's events are taken between reads.
void drive(frameReader& reader, std::span<const std::uint8_t> stream, std::size_t maxRead,
           std::vector<std::string>& events) {
  drain(reader, events);
  while (!stream.empty()) {
    auto room = reader.room();
    // Copying into an empty room would move nothing, and the loop would never end. For the same
    // reason maxRead must be above 0.
    ASSERT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), stream.size(), maxRead});
    std::memcpy(room.data(), stream.data(), n);
    reader.commit(n);
    stream = stream.subspan(n);
    drain(reader, events);
  }
}

// Where the stream stands after the first cut bytes of frames.
streamPosition positionAt(const std::vector<frameShape>& frames, std::size_t cut) {
  for (const auto& f : frames) {
    const std::size_t size = 4 + std::size_t{f.length};
    // With frames of 32 and 48 bytes, a cut at 38 leaves 38 - 36 = 2, inside the second header; a
    // cut at 41 leaves 5, one byte into its payload. A cut right after a header counts as in the
    // payload with 0 got, unless the length is 0: then the frame is over and the next header is
    // due.
    if (cut < size) return cut < 4 ? streamPosition{false, cut} : streamPosition{true, cut - 4};
    cut -= size;
  }
  return {false, 0};
}

struct streamCase {
  const char* name;
  std::vector<frameShape> frames;
};

// Zero lengths make a header complete a frame by itself. 1500 and id 65535 need the high byte of
// their fields.
const streamCase streams[] = {
    {"short frames back to back", {{7, 32}, {8, 48}, {7, 32}}},
    {"empty and IV-only payloads", {{1, 0}, {2, 16}, {3, 0}}},
    {"a long frame between short ones", {{7, 32}, {9, 1500}, {7, 32}}},
    {"odd lengths", {{65535, 33}, {0, 1}, {4, 65}}},
};

TEST(frameReader, everyCutPointGivesTheEventsOfTheWholeStream) {
  for (const auto& c : streams) {
    SCOPED_TRACE(c.name);
    const bytes stream = streamOf(c.frames);
    const auto expected = expectedEvents(c.frames);
    // Includes 0 and the full size, so one of the two parts may be empty. The first stream has 36
    // + 52 + 36 = 124 bytes and so 125 cuts.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      frameReader reader;
      std::vector<std::string> events;
      drive(reader, {stream.data(), cut}, stream.size(), events);
      const streamPosition at = reader.position();
      const streamPosition want = positionAt(c.frames, cut);
      EXPECT_EQ(at.InPayload, want.InPayload);
      EXPECT_EQ(at.Got, want.Got);
      drive(reader, {stream.data() + cut, stream.size() - cut}, stream.size(), events);
      ASSERT_EQ(events, expected);
      EXPECT_EQ(reader.capacity(), 0u) << "a reader that holds nothing owns no buffer";
    }
  }
}

TEST(frameReader, readsOfAnySizeGiveTheSameEvents) {
  for (const auto& c : streams) {
    SCOPED_TRACE(c.name);
    // Reads of 1 and 3 bytes split every header, 5 takes a header with one payload byte, and 64
    // runs from one short frame into the next.
    const bytes stream = streamOf(c.frames);
    for (std::size_t maxRead :
         {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
      SCOPED_TRACE("reads of at most " + std::to_string(maxRead));
      frameReader reader;
      std::vector<std::string> events;
      drive(reader, stream, maxRead, events);
      EXPECT_EQ(events, expectedEvents(c.frames));
    }
  }
}

TEST(frameReader, aHeaderIsReportedBeforeItsPayloadArrives) {
  frameReader reader;
  const bytes frame = frameBytes({7, 48});
  reader.feed({frame.data(), 4});
  frameEvent header;
  ASSERT_TRUE(reader.next(header));
  EXPECT_EQ(header.Kind, frameEvent::header);
  EXPECT_EQ(header.Header.ID, 7);
  EXPECT_EQ(header.Header.Length, 48);
  EXPECT_EQ(header.Header.Bytes, (std::array<std::uint8_t, 4>{7, 0, 48, 0}));
  frameEvent none;
  EXPECT_FALSE(reader.next(none)) << "the header is reported once";
  // 47 of the 48 payload bytes: one short, so no frame event may come yet.
  reader.feed({frame.data() + 4, 47});
  EXPECT_FALSE(reader.next(none));
  reader.feed({frame.data() + 51, 1});
  frameEvent whole;
  ASSERT_TRUE(reader.next(whole));
  EXPECT_EQ(whole.Kind, frameEvent::frame);
  EXPECT_TRUE(std::equal(whole.Payload.begin(), whole.Payload.end(), frame.begin() + 4));
}

// A board that sends one frame at a time is read a frame per read, into no more than the
// frame; one that sends faster is read in large chunks, and the chunk goes once it stops.
TEST(frameReader, roomFollowsTheStream) {
  frameReader reader;
  EXPECT_EQ(reader.room().size(), frameReader::firstRead) << "a short frame fits one read";
  // Asking for room does not by itself make the reader own a buffer.
  EXPECT_EQ(reader.capacity(), 0u);

  const bytes paced = frameBytes({7, 1024});
  std::vector<std::string> events;
  drive(reader, paced, paced.size(), events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(reader.capacity(), 0u);

  // 4000 frames of 36 bytes, 144000 in all, offered as fast as the reader gives room.
  std::vector<frameShape> many(4000, frameShape{7, 32});
  const bytes flood = streamOf(many);
  std::size_t largestRoom = 0;
  std::span<const std::uint8_t> rest(flood);
  while (!rest.empty()) {
    auto room = reader.room();
    largestRoom = std::max(largestRoom, room.size());
    const std::size_t n = std::min(room.size(), rest.size());
    std::memcpy(room.data(), rest.data(), n);
    reader.commit(n);
    rest = rest.subspan(n);
    frameEvent e;
    // The events are thrown away; they only have to be taken before the next read, and this test
    // looks at sizes alone.
    while (reader.next(e)) {
    }
    // At most a chunk plus one whole frame, 4 header and 32 payload bytes, however long the flood
    // lasts.
    EXPECT_LE(reader.capacity(), frameReader::chunk + 4 + 32);
  }
  EXPECT_GE(largestRoom, frameReader::chunk / 2) << "a flood is read in chunks";
  EXPECT_EQ(reader.capacity(), 0u) << "the chunk goes once the stream is quiet";
}

}  // namespace
