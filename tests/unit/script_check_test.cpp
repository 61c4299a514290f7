#include "restore/script_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dump_fixture.h"
#include "restore/backup_statement.h"
#include "restore/script_tee.h"
#include "script_source.h"

namespace {

// Bytes that tell where they stand, so a block out of order or twice shows.
std::string Numbered(size_t size) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < size; ++i) bytes += std::to_string(i) + ",";
  bytes.resize(size);
  return bytes;
}

// A source that counts what was read of it.
class CountedSource : public ScriptSource {
 public:
  explicit CountedSource(ScriptSource& source) : source_(source) {}
  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override {
    const bool read = source_.Read(buffer, size, got, reason);
    bytes += *got;
    return read;
  }
  std::atomic<size_t> bytes{0};

 private:
  ScriptSource& source_;
};

// What consumer takes of tee to its end: the bytes, and the failure or "".
std::pair<std::string, std::string> Drain(ScriptTee& tee, size_t consumer) {
  std::string bytes;
  std::string reason;
  const char* data = nullptr;
  size_t size = 0;
  while (tee.Next(consumer, &data, &size, &reason) && size > 0) bytes.append(data, size);
  tee.Leave(consumer);
  return {bytes, reason};
}

TEST(ScriptTeeTest, EveryConsumerTakesEveryByteInOrderWhateverTheSourcesPieces) {
  // (size, the source's pieces, its failure at the end)
  struct Case {
    size_t size;
    size_t chunk;
    const char* failure;
  };
  for (const Case& c : {Case{0, 1, ""}, Case{1, 1, ""}, Case{4096, 4096, ""}, Case{100003, 777, ""},
                        Case{100003, 1 << 20, ""}, Case{0, 1, "CRC mismatch"}, Case{50001, 333, "inflate: data error"}}) {
    const std::string bytes = Numbered(c.size);
    StringScriptSource source(bytes, c.chunk, c.failure);
    ScriptTee tee(source, 3, 3, 4096);
    std::pair<std::string, std::string> taken[3];
    std::thread others[2];
    for (size_t i = 1; i < 3; ++i) others[i - 1] = std::thread([&, i] { taken[i] = Drain(tee, i); });
    // This consumer goes through a source, a byte at a time at first;
    // each read filled whole, whatever the blocks' edges, until the end.
    TeeSource teeSource(tee, 0);
    char buffer[1000];
    size_t got = 0;
    std::string reason;
    size_t want = 1;
    bool cut = false;
    for (;;) {
      if (!teeSource.Read(buffer, want, &got, &reason)) {
        taken[0].second = reason;
        break;
      }
      if (got == 0) break;
      EXPECT_FALSE(cut) << c.size << "/" << c.chunk << ": a short read before the end";
      cut = got < want;
      taken[0].first.append(buffer, got);
      want = std::min(sizeof buffer, want * 2);
    }
    for (std::thread& other : others) other.join();
    for (const auto& [consumed, failure] : taken) {
      EXPECT_EQ(consumed, bytes) << c.size << "/" << c.chunk;
      EXPECT_EQ(failure, c.failure) << c.size << "/" << c.chunk;
    }
  }
}

TEST(ScriptTeeTest, TheReadingStaysWithinItsBlocksOfTheSlowestConsumer) {
  const std::string bytes = Numbered(64 * 1024);
  StringScriptSource strings(bytes, 1000);
  CountedSource source(strings);
  ScriptTee tee(source, 2, 4, 1024);
  const char* data = nullptr;
  size_t size = 0;
  std::string reason;
  std::string first;
  // The fast one takes every block there is room for; the slow one none.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tee.Next(0, &data, &size, &reason));
    first.append(data, size);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(source.bytes, 4u * 1024);
  std::string second;
  std::thread slow([&] { second = Drain(tee, 1).first; });
  first += Drain(tee, 0).first;
  slow.join();
  EXPECT_EQ(first, bytes);
  EXPECT_EQ(second, bytes);
}

TEST(ScriptTeeTest, AConsumerThatLeavesHoldsNoOneBack) {
  const std::string bytes = Numbered(200 * 1024);
  StringScriptSource source(bytes, 4096);
  {
    ScriptTee tee(source, 2, 2, 1024);
    tee.Leave(1);
    EXPECT_EQ(Drain(tee, 0).first, bytes);
  }
  // Nor does the reading outlive a tee left by all before the end.
  StringScriptSource again(bytes, 4096);
  ScriptTee tee(again, 1, 2, 1024);
  const char* data = nullptr;
  size_t size = 0;
  std::string reason;
  ASSERT_TRUE(tee.Next(0, &data, &size, &reason));
  tee.Leave(0);
}

TEST(ScriptTeeTest, TheDigestTakesEveryByteWhereTheJudgeStopsEarly) {
  const std::string bytes = Numbered(3 << 20);
  ScriptDigest whole;
  whole.Add(bytes.data(), bytes.size());
  for (const bool hashed : {true, false}) {
    StringScriptSource source(bytes, 7777);
    ScriptDigest digest;
    std::string judged;
    const bool verdict = JudgeAndDigest(source, hashed ? &digest : nullptr, [&](ScriptSource& read) {
      judged.resize(1000);
      size_t got = 0;
      std::string reason;
      EXPECT_TRUE(read.Read(&judged[0], judged.size(), &got, &reason));
      judged.resize(got);
      return false;
    });
    EXPECT_FALSE(verdict);
    EXPECT_EQ(judged, bytes.substr(0, 1000));
    EXPECT_EQ(digest.bytes(), hashed ? bytes.size() : 0u);
    EXPECT_EQ(digest.Sha256Hex() == whole.Sha256Hex(), hashed);
  }
}

const char kHead[] = "SET NAMES utf8mb4;\nCREATE DATABASE IF NOT EXISTS `d`;\nUSE `d`;\n";

std::string Script(const std::string& table, size_t rows, const std::string& after = "") {
  std::string text = std::string(kHead) + "CREATE TABLE IF NOT EXISTS `" + table + "` (`v` text);\n";
  for (size_t i = 0; i < rows; ++i) {
    text += "INSERT IGNORE `" + table + "` VALUES ('" + std::to_string(i) + " it\\'s; -- \"not\" a comment');\n";
  }
  return text + after;
}

class ScriptCheckTest : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    ASSERT_EQ(::mkdir("d", 0700), 0);
    manifest.database = "d";
    manifest.completed = true;
    manifest.binaryLog.state = BinaryLogPosition::State::kNotWritten;
  }

  // Writes d/NAME.sql as bytes, recorded in the manifest as written
  // (recorded empty: as the backup wrote it) or left out of it.
  void Add(const std::string& name, const std::string& bytes, const std::string* recorded = nullptr,
           bool listed = true) {
    WriteFileBytes("d/" + name + ".sql", bytes);
    if (!listed) return;
    const std::string& written = recorded ? *recorded : bytes;
    ScriptDigest digest;
    digest.Add(written.data(), written.size());
    manifest.scripts.push_back(
        {"d/" + name + ".sql", "d", name, ScriptKind::kTable, 0, written.size(), digest.Sha256Hex(), true});
  }

  // Each script's verdict, asked for in reverse catalog order by as many
  // threads at once as there are scripts, against threads check threads;
  // the console messages in console.
  std::vector<bool> Verdicts(unsigned threads, bool withManifest = true) {
    if (withManifest) WriteFileBytes("d/%manifest.json", ManifestJson(manifest));
    ScriptCatalog catalog;
    std::string reason;
    EXPECT_TRUE(catalog.Open(".", &reason)) << reason;
    const ManifestCheck manifests(catalog);
    const size_t count = catalog.scripts().size();
    std::vector<char> cleared(count, 0);
    Captured([&] {
      ScriptCheck check(catalog, manifests, threads, "", {1 << 20, " (the limit)", kJudgedHeadBytes});
      std::vector<std::thread> askers;
      for (size_t i = count; i-- > 0;) {
        askers.emplace_back([&, i] { cleared[i] = check.Cleared(catalog.scripts()[i], reporter); });
      }
      for (std::thread& asker : askers) asker.join();
      // Asked again (a script run again): the same verdict, told once.
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(check.Cleared(catalog.scripts()[i], reporter), cleared[i] != 0);
    });
    std::sort(console.begin(), console.end());
    return std::vector<bool>(cleared.begin(), cleared.end());
  }

  Manifest manifest;
};

TEST_F(ScriptCheckTest, EachScriptGetsItsOwnVerdictWhicheverThreadCheckedIt) {
  // A good script large enough for many blocks, one changed after the
  // backup, one whose refused statement comes early with much after it
  // (the hash still runs to its end), one changed and refused (told as
  // changed), one no manifest names (shape only).
  const std::string refused = Script("c", 3, "DROP DATABASE `other`;\n") + Script("c", 5000).substr(sizeof kHead - 1);
  std::string changed = Script("b", 20000);
  const std::string original = changed;
  changed[changed.size() / 2] = 'X';
  const std::string refusedOriginal = Script("e", 2);
  const std::string refusedChanged = refusedOriginal + "GRANT ALL ON *.* TO `x`;\n";
  Add("a", Script("a", 20000));
  Add("b", changed, &original);
  Add("c", refused);
  Add("e", refusedChanged, &refusedOriginal);
  Add("g", Script("g", 1), nullptr, false);
  const auto wrote = [](const std::string& name, const std::string& bytes) {
    return "Not restore d/" + name + ".sql: not the script the backup wrote (" + std::to_string(bytes.size()) +
           " bytes, SHA-256 ";
  };
  for (const unsigned threads : {1u, 4u}) {
    console.clear();
    // a, b, c, e, g in catalog order.
    EXPECT_EQ(Verdicts(threads), (std::vector<bool>{true, false, false, false, true})) << threads;
    ASSERT_EQ(console.size(), 4u) << threads;
    EXPECT_EQ(console[0].substr(0, wrote("b", changed).size()), wrote("b", changed));
    EXPECT_EQ(console[1], "Not restore d/c.sql line 8: not a statement of a backup: DROP DATABASE `other`");
    EXPECT_EQ(console[2].substr(0, wrote("e", refusedChanged).size()), wrote("e", refusedChanged));
    EXPECT_EQ(console[3], "d/g.sql: no manifest names this script; checked by shape only");
  }
}

TEST_F(ScriptCheckTest, WithoutAManifestOnlyTheShapeIsJudged) {
  Add("a", Script("a", 5000));
  Add("b", Script("b", 2, "CREATE USER `x`;\n"));
  EXPECT_EQ(Verdicts(2, false), (std::vector<bool>{true, false}));
  EXPECT_EQ(console, (std::vector<std::string>{
                         "Not restore d/b.sql line 7: not a statement of a backup: CREATE USER `x`"}));
}

}  // namespace
