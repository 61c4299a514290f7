/*
 * Builds a small backup of two scripts and a manifest, changes one thing at a time and checks what
 * ManifestCheck says. FreshBackup writes the scripts and fills the manifest in memory, a case
 * alters either, and only then does WriteManifest store it. Findings plays the part of verify: it
 * asks for the findings on the backup as a whole, then reads each script and compares its digest
 * and row count with the record. The last test gives the check its manifests as text, without any
 * folder.
 */
#include "restore/manifest_check.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <tuple>

#include "scratch_dir.h"

namespace {

// One INSERT line with one row; the other script has two. The count of INSERT lines is therefore
// the row count, and matches the 1 and 2 that FreshBackup records.
const char kA[] = "SET NAMES utf8mb4;\nCREATE DATABASE IF NOT EXISTS `d`;\nUSE `d`;\n"
                  "CREATE TABLE IF NOT EXISTS `a` (`v` int);\nINSERT IGNORE `a` VALUES ('1');\n";
const char kB[] = "SET NAMES utf8mb4;\nCREATE DATABASE IF NOT EXISTS `d`;\nUSE `d`;\n"
                  "CREATE TABLE IF NOT EXISTS `b` (`v` int);\nINSERT IGNORE `b` VALUES ('1');\n"
                  "INSERT IGNORE `b` VALUES ('2');\n";

// Describes a script as the backup would have recorded it, with size and SHA-256 taken from the
// given bytes and not from the file. A file changed later therefore no longer fits its record.
ManifestScript Record(const std::string& name, const std::string& bytes, uint64_t rows) {
  ScriptDigest digest;
  digest.Add(bytes.data(), bytes.size());
  return {"d/" + name + ".sql", "d", name, ScriptKind::kTable, rows, bytes.size(), digest.Sha256Hex(), true};
}

class ManifestCheckTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    FreshBackup();
  }

  // The backup of d as written, its manifest not yet: a case's changes undone.
  void FreshBackup() {
    ASSERT_EQ(std::system("rm -rf d"), 0);
    ASSERT_EQ(::mkdir("d", 0700), 0);
    // Starting from a default manifest also drops flags and counts a previous case has set.
    manifest = Manifest();
    WriteFileBytes("d/a.sql", kA);
    WriteFileBytes("d/b.sql", kB);
    manifest.database = "d";
    manifest.completed = true;
    manifest.binaryLog.state = BinaryLogPosition::State::kNotWritten;
    manifest.scripts = {Record("a", kA, 1), Record("b", kB, 2)};
  }

  void WriteManifest() { WriteFileBytes("d/%manifest.json", ManifestJson(manifest)); }

  // Every finding of the backup in the current directory, each script read
  // as verify reads it: "problem: text" or "notice: text". afterwards: each
  // script is held against its record only once it has been read, as a
  // stream's is.
  std::vector<std::string> Findings(bool afterwards = false) {
    ScriptCatalog catalog;
    std::string reason;
    EXPECT_TRUE(catalog.Open(".", &reason)) << reason;
    const ManifestCheck check(catalog);
    std::vector<ManifestFinding> all = check.BackupFindings(catalog, Selection());
    for (const ScriptEntry& script : catalog.scripts()) {
      const ManifestScript* record = nullptr;
      if (!afterwards) {
        for (const ManifestFinding& f : check.Before(script, &record)) all.push_back(f);
        // Without a record there is nothing to compare the bytes with, and Before has already
        // given the finding that says so.
        if (!record) continue;
      }
      std::unique_ptr<ScriptSource> source = catalog.OpenScript(script, &reason);
      DigestingSource digesting(*source);
      char buffer[7];  // odd pieces: the digest must not depend on them
      size_t got = 0;
      uint64_t inserts = 0;
      std::string text;
      // The end of a script is a successful read of 0 bytes, so the loop has to read once more
      // after the last piece.
      do {
        EXPECT_TRUE(digesting.Read(buffer, sizeof buffer, &got, &reason));
        text.append(buffer, got);
      } while (got > 0);
      // Counts only statements at the start of a line. The scripts begin with SET NAMES, so no
      // INSERT is missed for want of a line feed before it.
      for (size_t at = text.find("\nINSERT"); at != std::string::npos; at = text.find("\nINSERT", at + 1)) ++inserts;
      if (afterwards) {
        const ScriptDigest& digest = digesting.digest();
        // After looks up the record by name and compares size, digest and rows in one call, where
        // the other way needs Before, CompareBytes and CompareRows.
        for (const ManifestFinding& f : check.After(script.name, digest.bytes(), digest.Sha256Hex(), &inserts)) {
          all.push_back(f);
        }
        continue;
      }
      std::string problem = ManifestCheck::CompareBytes(*record, digesting.digest());
      // Rows are compared only when the bytes agree, so that one damaged script gives one finding.
      // The script cut short has also lost a row, yet only its bytes are reported.
      if (problem.empty()) problem = ManifestCheck::CompareRows(*record, inserts);
      if (!problem.empty()) all.push_back({true, problem});
    }
    std::vector<std::string> texts;
    for (const ManifestFinding& f : all) texts.push_back((f.problem ? "problem: " : "notice: ") + f.text);
    return texts;
  }

  Manifest manifest;
};

TEST_F(ManifestCheckTest, ASoundBackupShowsNothing) {
  WriteManifest();
  EXPECT_EQ(Findings(), std::vector<std::string>{});
}

TEST_F(ManifestCheckTest, EachWayAScriptCanDifferFromItsManifest) {
  // The last INSERT line has 32 bytes with its line feed, so cutting 31 leaves just its "I". One
  // INSERT remains where the record says 2 rows.
  const std::string cut(kB, std::string(kB).size() - 31);
  std::string changed = kB;
  // Skips the quote and changes the digit alone. The size stays the same, so only the SHA-256 can
  // show the difference.
  changed[changed.find("'2'") + 1] = '3';
  // (what, how the backup is changed after the manifest was written, findings)
  struct Case {
    const char* what;
    std::function<void(Manifest*)> change;
    std::vector<std::string> findings;
  };
  const std::string sizes = "d/b.sql: not the script the backup wrote (";
  // A case can edit the files, the manifest in memory, or both. A table recorded as incomplete
  // gives the same single finding whether its script is there or not, so a missing file is not
  // reported a second time.
  const Case cases[] = {
      {"cut short", [&](Manifest*) { WriteFileBytes("d/b.sql", cut); },
       {"problem: " + sizes + std::to_string(cut.size()) + " bytes, SHA-256 "}},
      {"one value changed", [&](Manifest*) { WriteFileBytes("d/b.sql", changed); }, {"problem: " + sizes}},
      {"deleted", [](Manifest*) { ::unlink("d/b.sql"); }, {"problem: d/b.sql: the script is missing"}},
      {"another script beside", [](Manifest*) { WriteFileBytes("d/c.sql", kA); },
       {"notice: d/c.sql: no manifest names this script; checked by shape only"}},
      {"the table did not complete", [](Manifest* m) { m->scripts[1].completed = false; },
       {"problem: d/b.sql: the backup of this table did not complete"}},
      {"incomplete and aside", [](Manifest* m) { m->scripts[1].completed = false; ::unlink("d/b.sql"); },
       {"problem: d/b.sql: the backup of this table did not complete"}},
      {"the run failed", [](Manifest* m) { m->completed = false; m->errorCount = 3; },
       {"problem: d/%manifest.json: the backup run did not complete (3 errors)"}},
      {"rows counted otherwise", [](Manifest* m) { m->scripts[0].rows = 5; },
       {"problem: d/a.sql: 1 rows, the manifest says 5"}},
  };
  // Both ways of checking must give the same findings for the same damage.
  for (const bool afterwards : {false, true}) {
    for (const Case& c : cases) {
      // The order matters: the fresh state first, then the change, then the manifest, so that a
      // changed manifest is what lands on disk.
      FreshBackup();
      c.change(&manifest);
      WriteManifest();
      const std::vector<std::string> findings = Findings(afterwards);
      ASSERT_EQ(findings.size(), c.findings.size()) << c.what << (afterwards ? ", afterwards" : "");
      for (size_t i = 0; i < findings.size(); ++i) {
        // The expected text is only the start of a finding, because what follows can hold digests.
        EXPECT_EQ(findings[i].substr(0, c.findings[i].size()), c.findings[i]) << c.what << ": " << findings[i];
      }
    }
  }
}

TEST_F(ManifestCheckTest, WithoutAManifestOnlyTheNotice) {
  // With no manifest at all, one notice speaks for the whole backup and the scripts get none of
  // their own. A manifest that is there but broken is a problem, and each script then gets its
  // notice too.
  EXPECT_EQ(Findings(), (std::vector<std::string>{
                            "notice: No manifest: whether the backup is whole cannot be shown; its scripts are "
                            "checked by shape only"}));
  WriteFileBytes("d/%manifest.json", "{\"format\": ");
  EXPECT_EQ(Findings(), (std::vector<std::string>{"problem: d/%manifest.json: the manifest is no JSON document",
                                                  "notice: d/a.sql: no manifest names this script; checked by shape only",
                                                  "notice: d/b.sql: no manifest names this script; checked by shape only"}));
}

TEST(ManifestCheckOfAnArchive, AManifestThatCannotBeReadIsItsOwnScriptsOneFault) {
  Manifest other;
  other.database = "e";
  other.completed = true;
  other.scripts = {Record("x", kA, 1)};
  // Record always puts the script under d/, so the path is set again to fit database e.
  other.scripts[0].path = "e/x.sql";
  // Each entry holds a path, the manifest's text and the reason it could not be read. The first
  // has text that does not parse, the second is sound, and the third has no text but a reason.
  const ManifestCheck check({{"d/%manifest.json", "{\"format\": ", ""},
                             {"e/%manifest.json", ManifestJson(other), ""},
                             {"%manifest.json", "", "inflates to more than its size of 90"}},
                            true);
  std::vector<std::string> backup;
  // The sound manifest names only e/x.sql, which is in the set, so no script counts as missing and
  // just the two broken manifests are reported.
  for (const ManifestFinding& f : check.BackupFindings(std::set<std::string>{"d/a.sql", "e/x.sql"}, Selection())) {
    backup.push_back(f.text);
  }
  EXPECT_EQ(backup, (std::vector<std::string>{"d/%manifest.json: the manifest is no JSON document",
                                              "%manifest.json: inflates to more than its size of 90"}));
  // (script, whether its manifest's fault alone, the text where it must be said)
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"d/a.sql", true, "d/a.sql: its manifest cannot be read"},
      {"%users.sql", true, "%users.sql: its manifest cannot be read"},
      {"e/y.sql", false, "e/y.sql: no manifest names this script"},
      {"f/z.sql", false, "f/z.sql: no manifest names this script"},
  };
  // A script is matched to the manifest beside it: d/a.sql to the broken one in d, %users.sql to
  // the broken one at the top. The manifest in e can be read but does not name y.sql, and f has
  // none, so neither is blamed on an unreadable manifest. Unlike in the folder tests, a script
  // without a record is a problem here.
  for (const auto& [name, unread, text] : cases) {
    const ManifestScript* record = nullptr;
    const std::vector<ManifestFinding> findings = check.Before(name, &record);
    ASSERT_EQ(findings.size(), 1u) << name;
    EXPECT_TRUE(findings[0].problem) << name;
    EXPECT_EQ(findings[0].manifestUnread, unread) << name;
    EXPECT_EQ(findings[0].text, text);
    EXPECT_EQ(record, nullptr);
  }
}

}  // namespace
