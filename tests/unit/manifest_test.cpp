/*
 * Covers the manifest from its parts to its uses: the digest of a script, the JSON written and
 * read back, the split of one run into a manifest per database, and the lines shown for binary-log
 * coordinates. Most tests start from Sample(), change a few fields and send the result through
 * ManifestJson and ParseManifest. ExpectSame then compares the two sides. The replication hints at
 * the end use the same sample coordinates with a server of their own.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include "manifest/replication_hint.h"
#include "manifest/script_digest.h"

namespace {

std::string Sha256Of(const std::string& bytes) {
  ScriptDigest digest;
  digest.Add(bytes.data(), bytes.size());
  return digest.Sha256Hex();
}

TEST(ScriptDigestTest, KnownDigestsWholeOrPieceByPiece) {
  // The third text has 56 bytes. With SHA-256's end mark and 8-byte length that makes 65, more
  // than one 64-byte block, so the padding runs into a second block.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [bytes, hex] : cases) {
    EXPECT_EQ(Sha256Of(bytes), hex);
    ScriptDigest pieces;
    // One byte at a time is the hardest split: the digest must carry unfinished blocks from call
    // to call.
    for (char byte : bytes) pieces.Add(&byte, 1);
    EXPECT_EQ(pieces.Sha256Hex(), hex);
    EXPECT_EQ(pieces.bytes(), bytes.size());
  }
  ScriptDigest growing;
  growing.Add("ab", 2);
  EXPECT_EQ(growing.Sha256Hex(), Sha256Of("ab"));
  growing.Add("c", 1);  // a digest taken on the way leaves the rest to come
  EXPECT_EQ(growing.Sha256Hex(), cases[1].second);
}

// Fills most fields with values unlike their defaults, so that one lost on the way through JSON
// shows up as a difference. The second script has an empty name, as routines belong to the
// database and not to one table.
Manifest Sample() {
  Manifest m;
  m.toolVersion = "1.1";
  m.server = {"10.11.19-MariaDB-log", "vm", 3306, 7};
  m.database = "shop";
  m.startUtc = "2026-12-20T16:30:06Z";
  m.endUtc = "2026-12-20T16:31:00Z";
  m.options.fullSchema = true;
  m.options.limit = "100";
  m.options.tables = {"orders", "items"};
  m.options.excludes = {"shop.tmp*"};
  m.options.connections = 4;
  m.completed = false;
  m.errorCount = 2;
  m.snapshot = {true, 1, "refused: BACKUP STAGE START"};
  m.binaryLog.state = BinaryLogPosition::State::kRecorded;
  m.binaryLog.file = "binlog.000002";
  m.binaryLog.position = 1234;
  m.binaryLog.gtidPosition = "0-7-77,1-8-3";
  m.scripts.push_back({"shop/orders.sql", "shop", "orders", ScriptKind::kTable, 90000, 123456,
                       std::string(64, 'a'), false});
  m.scripts.push_back({"shop/%routines.sql", "shop", "", ScriptKind::kRoutines, 0, 10, std::string(64, 'b'), true});
  return m;
}

// Equal JSON alone is not enough: a field the writer leaves out would be absent from both texts.
// The fields compared one by one below catch that.
void ExpectSame(const Manifest& a, const Manifest& b) {
  EXPECT_EQ(ManifestJson(a), ManifestJson(b));
  // Stops here when the counts differ, since the loop indexes both lists by the first one's size.
  ASSERT_EQ(a.scripts.size(), b.scripts.size());
  for (size_t i = 0; i < a.scripts.size(); ++i) {
    EXPECT_EQ(a.scripts[i].path, b.scripts[i].path);
    EXPECT_EQ(a.scripts[i].database, b.scripts[i].database);
    EXPECT_EQ(a.scripts[i].name, b.scripts[i].name);
    EXPECT_EQ(a.scripts[i].kind, b.scripts[i].kind);
    EXPECT_EQ(a.scripts[i].rows, b.scripts[i].rows);
    EXPECT_EQ(a.scripts[i].bytes, b.scripts[i].bytes);
    EXPECT_EQ(a.scripts[i].sha256, b.scripts[i].sha256);
    EXPECT_EQ(a.scripts[i].completed, b.scripts[i].completed);
  }
  EXPECT_EQ(a.binaryLog.state, b.binaryLog.state);
  EXPECT_EQ(a.binaryLog.file, b.binaryLog.file);
  EXPECT_EQ(a.binaryLog.position, b.binaryLog.position);
  EXPECT_EQ(a.binaryLog.gtidPosition, b.binaryLog.gtidPosition);
  EXPECT_EQ(a.snapshot.fallback, b.snapshot.fallback);
  EXPECT_EQ(a.errorCount, b.errorCount);
  EXPECT_EQ(a.completed, b.completed);
  EXPECT_EQ(a.options.tables, b.options.tables);
  EXPECT_EQ(a.options.excludes, b.options.excludes);
  EXPECT_EQ(a.database, b.database);
}

TEST(ManifestTest, EveryFieldComesBack) {
  const Manifest written = Sample();
  Manifest read;
  std::string reason;
  ASSERT_TRUE(ParseManifest(ManifestJson(written), &read, &reason)) << reason;
  ExpectSame(written, read);
  const std::string json = ManifestJson(written);
  // rfind with position 0 tries only the very start, so this demands that the format and its
  // version come first in the document.
  EXPECT_EQ(json.rfind("{\n  \"format\": \"quorlin-manifest\",\n  \"formatVersion\": 1,", 0), 0u) << json;
  EXPECT_EQ(json.back(), '\n');
}

TEST(ManifestTest, AnEmptyDatabaseAndTheAccountsComeBack) {
  Manifest written = Sample();
  written.scripts.clear();
  written.emptyDatabase = true;
  written.characterSet = "latin1";
  written.collation = "latin1_german1_ci";
  Manifest read;
  std::string reason;
  ASSERT_TRUE(ParseManifest(ManifestJson(written), &read, &reason)) << reason;
  EXPECT_TRUE(read.emptyDatabase);
  EXPECT_EQ(read.characterSet, "latin1");
  EXPECT_EQ(read.collation, "latin1_german1_ci");

  // The second document is parsed into the same object, which still holds emptyDatabase from the
  // first. The check for false below thus shows that parsing does not leave old values behind.
  written = Sample();
  // The manifest of the accounts has no database, and its one script lies at the top of the
  // backup.
  written.database.clear();
  written.scripts.resize(1);
  written.scripts[0].path = "%users.sql";
  written.scripts[0].database.clear();
  written.scripts[0].kind = ScriptKind::kAccounts;
  ASSERT_TRUE(ParseManifest(ManifestJson(written), &read, &reason)) << reason;
  EXPECT_FALSE(read.emptyDatabase);
  ASSERT_EQ(read.scripts.size(), 1u);
  EXPECT_EQ(read.scripts[0].kind, ScriptKind::kAccounts);
}

TEST(ManifestTest, NamesKeepTheirBytesAsTextOrAsHex) {
  // (name, how the manifest stores it)
  const std::pair<std::string, const char*> cases[] = {
      {"\xd0\x91\xd0\xb0\xd0\xb7\xd0\xb0", "\"encoding\": \"utf8\""},             // Cyrillic
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\"encoding\": \"utf8\""},         // CJK
      {"line\nfeed \"quoted\" 'single' `back` %25 a/b \\", "\"encoding\": \"utf8\""},
      {std::string("nul\0byte", 8), "\"encoding\": \"utf8\""},
      {"caf\xe9", "\"value\": \"636166e9\""},                                     // Latin-1, not UTF-8
      {"\xc0\xaf", "\"value\": \"c0af\""},                                        // overlong "/"
      {"\xed\xa0\x80", "\"value\": \"eda080\""},                                  // a surrogate
  };
  // A name that is valid UTF-8 is stored as text, any other as the hex of its bytes: "caf" and the
  // byte e9 become 636166e9. The name with a zero byte is built with its length, 3 + 1 + 4 = 8,
  // because a plain literal would end at the zero.
  for (const auto& [name, stored] : cases) {
    Manifest written = Sample();
    // The same name goes into the database, the script's name, its path and an option, so each of
    // these has to keep the bytes.
    written.database = name;
    written.scripts[0].database = name;
    written.scripts[0].name = name;
    written.scripts[0].path = name + "/" + name + ".sql";
    written.options.tables = {name};
    const std::string json = ManifestJson(written);
    EXPECT_NE(json.find(stored), std::string::npos) << json;
    Manifest read;
    std::string reason;
    ASSERT_TRUE(ParseManifest(json, &read, &reason)) << reason;
    ExpectSame(written, read);
  }
}

TEST(ManifestTest, ADocumentThatIsNotAManifestSaysWhy) {
  const std::string good = ManifestJson(Sample());
  // Changes the first occurrence only, so a case spoils one field and leaves the rest of the
  // document sound. The text must occur in the sample: at npos, replace throws.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // (document, start of the reason)
  const std::pair<std::string, const char*> cases[] = {
      {"", "the manifest is no JSON document"},
      {good.substr(0, good.size() / 2), "the manifest is no JSON document"},
      {"[1, 2]", "the manifest is damaged"},
      {replaced("quorlin-manifest", "other"), "the manifest is of another format"},
      {replaced("\"formatVersion\": 1", "\"formatVersion\": 2"), "the manifest's format version 2 is unknown"},
      {replaced("\"rows\": 90000", "\"rows\": \"many\""), "the manifest is damaged"},
      {replaced("\"sha256\"", "\"sha\""), "the manifest is damaged"},
      {replaced("\"kind\": \"table\"", "\"kind\": \"index\""), "the manifest is damaged"},
      {replaced("\"encoding\": \"utf8\"", "\"encoding\": \"hex\""), "the manifest is damaged"},
  };
  for (const auto& [text, start] : cases) {
    Manifest read;
    std::string reason;
    EXPECT_FALSE(ParseManifest(text, &read, &reason)) << text;
    // Only the start of the reason is fixed, which leaves room for details behind it.
    EXPECT_EQ(reason.rfind(start, 0), 0u) << reason;
  }
}

TEST(ManifestTest, OneManifestPerDatabaseInTheOrderOfItsFirstScript) {
  // The run serves as the pattern for the facts each manifest shares, while the scripts are handed
  // over separately.
  Manifest run = Sample();
  run.scripts.clear();
  const std::vector<ManifestScript> scripts = {
      {"b/t.sql", "b", "t", ScriptKind::kTable, 1, 1, "", true},
      {"a/t.sql", "a", "t", ScriptKind::kTable, 2, 2, "", true},
      {"b/u.sql", "b", "u", ScriptKind::kView, 0, 3, "", false},
      {"%users.sql", "", "", ScriptKind::kTable, 0, 9, "", true},
  };
  // Four scripts give two manifests: b comes first because b/t.sql does, and takes b/u.sql as well
  // although a/t.sql stands between them. %users.sql has no database and so starts no manifest.
  const std::vector<Manifest> manifests = ManifestsByDatabase(run, scripts);
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[0].database, "b");
  ASSERT_EQ(manifests[0].scripts.size(), 2u);
  EXPECT_EQ(manifests[0].scripts[1].path, "b/u.sql");
  EXPECT_EQ(manifests[1].database, "a");
  ASSERT_EQ(manifests[1].scripts.size(), 1u);
  // The server's facts are copied from the run into the later manifests too.
  EXPECT_EQ(manifests[1].server.serverId, 7u);
  EXPECT_TRUE(ManifestsByDatabase(run, {}).empty());
}

TEST(ManifestTest, TheCoordinatesInOneLine) {
  BinaryLogPosition position;
  // The state is left at its default here, which must read as unknown and give the reason.
  position.reason = "no snapshot";
  EXPECT_EQ(DescribeBinaryLog(position), "binary-log position unknown: no snapshot");
  position.state = BinaryLogPosition::State::kNotWritten;
  EXPECT_EQ(DescribeBinaryLog(position), "the server wrote no binary log");
  position = Sample().binaryLog;
  EXPECT_EQ(DescribeBinaryLog(position), "binary log at binlog.000002:1234, GTID 0-7-77,1-8-3");
  EXPECT_EQ(UtcIsoTime(0), "1970-01-01T00:00:00Z");
  // 1798043406 is 20810 whole days and 59406 seconds; the rest is 16 hours, 30 minutes and 6
  // seconds.
  EXPECT_EQ(UtcIsoTime(1798043406), "2026-12-23T16:30:06Z");
}

TEST(ReplicationHintTest, TheStatementsForAReplicaAndTheReplayAreShownForRecordedCoordinates) {
  // The quote in the host name shows where quoting applies: it is doubled inside the SQL text, as
  // 'db''1', but stays single in the line meant for reading.
  const ServerFacts server{"10.11", "db'1", 3307, 7};
  BinaryLogPosition position = Sample().binaryLog;
  EXPECT_EQ(ReplicationHint(position, server),
            (std::vector<std::string>{
                "The backup's snapshot: binary log at binlog.000002:1234, GTID 0-7-77,1-8-3 of db'1:3307 (server_id 7)",
                "To make this server its replica from there (not run; set the account first):",
                "  SET GLOBAL gtid_slave_pos = '0-7-77,1-8-3';",
                "  CHANGE MASTER TO MASTER_HOST = 'db''1', MASTER_PORT = 3307, MASTER_USER = '...', "
                "MASTER_PASSWORD = '...', MASTER_USE_GTID = slave_pos;",
                "  START SLAVE;",
                "For a point-in-time recovery, replay the source's binary log from there:",
                "  mariadb-binlog --start-position=1234 binlog.000002 [the logs after it] | mariadb"}));
  // No GTID logged yet: the file and position instead.
  position.gtidPosition.clear();
  // Index 2 held the SET GLOBAL line before. Without a GTID that line is gone, CHANGE MASTER moves
  // up into its place, and the file and position replace MASTER_USE_GTID.
  EXPECT_EQ(ReplicationHint(position, server)[2],
            "  CHANGE MASTER TO MASTER_HOST = 'db''1', MASTER_PORT = 3307, MASTER_USER = '...', MASTER_PASSWORD = '...', "
            "MASTER_LOG_FILE = 'binlog.000002', MASTER_LOG_POS = 1234;");
  position.state = BinaryLogPosition::State::kNotWritten;
  // The file and position are still filled in from before, but the state decides: none of them may
  // appear.
  EXPECT_EQ(ReplicationHint(position, server),
            (std::vector<std::string>{"The backup's snapshot: the server wrote no binary log; there is nothing to "
                                      "start a replica or a point-in-time recovery from"}));
}

}  // namespace
