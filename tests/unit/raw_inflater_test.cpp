/*
 * Raw deflate streams made by zlib are decoded by a RawInflater and compared with the data they
 * came from. Feed is the common driver: it offers input in pieces, collects output from a small
 * buffer and stops at the end of the stream, at damage, or when the input is spent. The tests
 * check those three endings in turn, along with the decoded bytes, the count of input bytes used
 * or the reason given.
 */
#include "archive/raw_inflater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

using Status = RawInflater::Status;

// A zip data descriptor, which follows a deflate stream in an archive read
// as a stream: none of it may be taken as the stream's.
const std::string kAfterTheEnd("PK\x07\x08" "descriptor..", 16);

// The fixed seed gives the same text on each call, so a failing case can be repeated. The rows
// share most of their wording and differ in their numbers, which gives deflate both matches and
// literals to encode.
std::string ScriptLines(size_t rows) {
  std::string text = "USE `shop`;\r\n";
  std::mt19937 random(11);
  for (size_t i = 0; i < rows; ++i) {
    text += "INSERT IGNORE `t` VALUES (" + std::to_string(i) + ",'" + std::to_string(random() % 100000) + "');\r\n";
  }
  return text;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The reference: zlib's raw deflate of data, optionally against a preset dictionary.
std::string Deflate(const std::string& data, int level, int strategy, const std::string& dictionary = "") {
  // Zeroed fields leave zlib's allocator hooks null, which makes it use its own allocation
  // functions.
  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and checksum trailer.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  if (!dictionary.empty()) {
    // This has to come before the first deflate call. The stream does not carry the dictionary,
    // yet its matches may reach back into it.
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  }
  // The room covers zlib's worst case, so the single Z_FINISH call below can reach Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Outcome {
  std::string output;
  Status last = Status::kGoing;
  // Summed over all calls, so it is also the offset of the next byte to offer.
  size_t used = 0;
  std::string reason;
};

// Drives the inflater as the zip readers do: the bytes not used yet are
// offered again, and inPiece more are added only when it has taken all it
// was offered; the output goes into rooms of outRoom bytes.
Outcome Feed(RawInflater& inflater, const std::string& input, size_t inPiece, size_t outRoom) {
  Outcome outcome;
  // Counts from the start of the input, not from what is left: with pieces of 5 and an input of 12
  // bytes it goes 5, 10, 12. inPiece must be above zero, or a nonempty input would never be
  // offered and the loop would not end.
  size_t inHand = std::min(inPiece, input.size());
  std::vector<char> room(outRoom);
  for (;;) {
    size_t used = 0;
    size_t produced = 0;
    outcome.last = inflater.Inflate(input.data() + outcome.used, inHand - outcome.used, room.data(), room.size(),
                                    &used, &produced, &outcome.reason);
    outcome.used += used;
    outcome.output.append(room.data(), produced);
    if (outcome.last == Status::kEnded || outcome.last == Status::kDamaged) return outcome;
    if (outcome.last == Status::kNeedInput) {
      // The whole input has been offered and more is wanted: this is how a stream cut short leaves
      // the loop.
      if (inHand == input.size()) return outcome;
      inHand = std::min(input.size(), inHand + inPiece);
    }
  }
}

TEST(RawInflaterTest, InflatesWhatZlibDeflatesInAnyPiecesAndTakesNothingAfterTheEnd) {
  const std::string script = ScriptLines(4000);
  const std::string random = RandomBytes(32768, 5);
  const struct {
    const char* name;
    std::string data;
    int level;
    int strategy;
    size_t inPiece;
    size_t outRoom;
  } cases[] = {
      {"script lines", script, 6, Z_DEFAULT_STRATEGY, 4096, 65536},
      {"stored blocks", script, 0, Z_DEFAULT_STRATEGY, 1000, 700},
      {"fixed codes", script, 6, Z_FIXED, 4096, 65536},
      {"Huffman codes only", script, 6, Z_HUFFMAN_ONLY, 65536, 4096},
      {"one byte at a time", ScriptLines(40), 6, Z_DEFAULT_STRATEGY, 1, 1},
      {"seven bytes in, room for one", ScriptLines(200), 9, Z_DEFAULT_STRATEGY, 7, 1},
      {"all input at once, small rooms", script, 1, Z_DEFAULT_STRATEGY, 1 << 20, 100},
      {"all input at once, one large room", script, 9, Z_DEFAULT_STRATEGY, 1 << 20, 1 << 20},
      {"incompressible bytes", RandomBytes(200000, 3), 6, Z_DEFAULT_STRATEGY, 4096, 65536},
      {"matches across the whole window", random + random + random, 9, Z_DEFAULT_STRATEGY, 4096, 5000},
      {"empty stream", "", 6, Z_DEFAULT_STRATEGY, 4096, 65536},
      {"empty stream, one byte at a time", "", 6, Z_DEFAULT_STRATEGY, 1, 1},
  };
  RawInflater inflater;  // one for all: Reset must forget the stream before
  for (const auto& c : cases) {
    const std::string stream = Deflate(c.data, c.level, c.strategy);
    inflater.Reset();
    const Outcome outcome = Feed(inflater, stream + kAfterTheEnd, c.inPiece, c.outRoom);
    EXPECT_EQ(outcome.last, Status::kEnded) << c.name << ": " << outcome.reason;
    EXPECT_TRUE(outcome.output == c.data) << c.name << ": " << outcome.output.size() << " bytes of " << c.data.size();
    // The input was 16 bytes longer than the stream, so an equal count shows that reading stopped
    // exactly at the end, even when both lay in one piece.
    EXPECT_EQ(outcome.used, stream.size()) << c.name;
    // Both start at 1 so that a call which leaves them unset fails the check for a sum of zero.
    size_t used = 1;
    size_t produced = 1;
    char byte;
    EXPECT_EQ(inflater.Inflate(kAfterTheEnd.data(), kAfterTheEnd.size(), &byte, 1, &used, &produced, nullptr),
              Status::kEnded)
        << c.name;
    EXPECT_EQ(used + produced, 0u) << c.name;
  }
}

TEST(RawInflaterTest, DamagedDataIsReportedWithItsReason) {
  const std::string dictionary = ScriptLines(50);
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"a block of the reserved type", std::string("\x07\x00", 2)},
      {"a stored block whose length check fails", std::string("\x01\x05\x00\x00\x00hello", 10)},
      // Matches into a dictionary the reader does not have: distances before the start.
      {"a distance before the first byte", Deflate(dictionary, 9, Z_DEFAULT_STRATEGY, dictionary)},
  };
  for (const auto& c : cases) {
    // Damage has to be found both when a field arrives split over several calls and when much of
    // the stream arrives at once.
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      RawInflater inflater;
      const Outcome outcome = Feed(inflater, c.stream, piece, 4096);
      EXPECT_EQ(outcome.last, Status::kDamaged) << c.name << " in pieces of " << piece;
      // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
      // detail in the brackets free.
      EXPECT_EQ(outcome.reason.rfind("damaged deflate data (", 0), 0u) << c.name << ": " << outcome.reason;
    }
  }
}

TEST(RawInflaterTest, AStreamCutShortAtAnyByteAsksForMoreInput) {
  // Dynamic, fixed and stored blocks, each cut at every byte.
  const std::string data = ScriptLines(30);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    for (int level : {0, 6}) {
      const std::string stream = Deflate(data, level, strategy);
      // The bound leaves out the full length, so at least the last byte is missing. A cut of 0
      // offers no input at all and must still ask for more.
      for (size_t cut = 0; cut < stream.size(); ++cut) {
        RawInflater inflater;
        const Outcome outcome = Feed(inflater, stream.substr(0, cut), 5, 64);
        EXPECT_EQ(outcome.last, Status::kNeedInput) << "level " << level << " strategy " << strategy << " cut at "
                                                    << cut << ": " << outcome.reason;
        // How much comes out before the cut is left open, but it must be a prefix of the data.
        EXPECT_TRUE(data.compare(0, outcome.output.size(), outcome.output) == 0) << "cut at " << cut;
      }
    }
  }
}

}  // namespace
