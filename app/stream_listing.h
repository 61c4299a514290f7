// A backup read from standard input ("-r -", "-v -"): its scripts come in
// batches, each the scripts read whole since the batch before, with the
// messages restore and verify both give (a damaged entry, the cut, a -d or
// -t that picked nothing), and, once the manifests have come last, the
// scripts held against them as a file's are; the accounts script is kept
// for the end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/backup_listing.h"
#include "restore/manifest_check.h"
#include "restore/stream_spool.h"

// What the stream is read for. Verify: an entry that is no script and not
// whole is a failure too, not only skipped; its own threads hash the
// scripts as they check them. Restore: the spool hashes them.
enum class StreamUse { kVerify, kRestore };

// Called from the run's one thread.
class StreamedBackup {
 public:
  // Starts reading standard input, spooling under $TMPDIR with at most
  // maxInFlight scripts held.
  StreamedBackup(const RunSettings& settings, const RunWords& words, RunReporter& reporter, size_t maxInFlight,
                 StreamUse use);

  // Waits for the next entries read whole and lists the scripts among them
  // that -d and -t select into catalog (a fresh one), in stream order, with
  // the empty databases their manifests among them record; the scripts'
  // files stay until the next call. False, after reporting a cut
  // and a -d or -t that selected nothing, once the stream has ended.
  bool NextBatch(ScriptCatalog* catalog);

  // Verify: a script of the last batch was read whole, with these bytes
  // and inserts.
  void Checked(const std::string& name, uint64_t bytes, const std::string& sha256, uint64_t rows);
  // Restore: the scripts of catalog (the last batch's, as selected) are to
  // be restored, before their manifest can have come.
  void Restoring(const ScriptCatalog& catalog);
  // Restore, from any thread: the check cleared script (one of those) to be sent.
  void Sent(const ScriptEntry& script);

  // Once NextBatch has returned false: reports what the manifests that came
  // with the stream hold against it, as for a file (the backup as a whole,
  // then each script checked or restored, in stream order; a script sent
  // is said to be loaded already). Returns the manifests, for the
  // coordinates.
  const ManifestCheck& CheckManifests();

  // Once NextBatch has returned false: the accounts script, when the stream
  // held one (the last, when several), set aside as it came, spooled when
  // it was whole, its problem said otherwise; null when there was none.
  // It comes after the table scripts and is used after them, as a file's,
  // held against the manifests by its user.
  const SpooledEntry* accounts() const { return accounts_.get(); }
  // Once NextBatch has returned false: false when -d and -t named scripts
  // and none of the stream's was among them (a file's restore then stops).
  bool selectionMet() const { return selectionMet_; }

  uint64_t bytesRead() const { return spool_.bytesRead(); }

 private:
  // A script checked or sent: its bytes as read, its inserts when counted.
  struct UsedScript {
    std::string name;
    uint64_t bytes = 0;
    std::string sha256;
    bool rowsCounted = false;
    uint64_t rows = 0;
  };

  void ReleaseBatch();

  const RunSettings& settings_;
  const RunWords words_;
  RunReporter& reporter_;
  const StreamUse use_;
  StreamSpool spool_;
  std::vector<SpooledEntry> batch_;
  SelectionMarks marks_;  // of every batch so far
  bool selectedAny_ = false;
  bool selectionMet_ = true;
  std::set<std::string> present_;  // every entry's name so far, whole or not
  std::vector<ManifestFile> manifestFiles_;
  std::vector<UsedScript> used_;
  std::mutex sentMutex_;
  std::set<std::string> sent_;  // guarded by sentMutex_
  std::unique_ptr<ManifestCheck> manifests_;
  std::unique_ptr<SpooledEntry> accounts_;
};
