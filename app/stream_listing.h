// A backup read from standard input ("-r -", "-v -"): its scripts come in
// batches, each the scripts read whole since the batch before, with the
// messages restore and verify both give (a damaged entry, the cut, a -d or
// -t that picked nothing); the accounts script is kept for the end.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/backup_listing.h"
#include "restore/stream_spool.h"

// Called from the run's one thread.
class StreamedBackup {
 public:
  // Starts reading standard input, spooling under $TMPDIR with at most
  // maxInFlight scripts held. checkEveryEntry: an entry that is no script
  // and not whole is a failure too (verify), not only skipped (restore).
  StreamedBackup(const RunSettings& settings, const RunWords& words, RunReporter& reporter, size_t maxInFlight,
                 bool checkEveryEntry);

  // Waits for the next entries read whole and lists the scripts among them
  // that -d and -t select into catalog (a fresh one), in stream order; the
  // scripts' files stay until the next call. False, after reporting a cut
  // and a -d or -t that selected nothing, once the stream has ended.
  bool NextBatch(ScriptCatalog* catalog);

  // Once NextBatch has returned false: the accounts script, when the stream
  // held one (the last, when several), set aside as it came, spooled when
  // it was whole, its problem said otherwise; null when there was none.
  // It comes after the table scripts and is used after them, as a file's.
  const SpooledEntry* accounts() const { return accounts_.get(); }

  uint64_t bytesRead() const { return spool_.bytesRead(); }

 private:
  void ReleaseBatch();

  const RunSettings& settings_;
  const RunWords words_;
  RunReporter& reporter_;
  const bool checkEveryEntry_;
  StreamSpool spool_;
  std::vector<SpooledEntry> batch_;
  SelectionMarks marks_;  // of every batch so far
  bool selectedAny_ = false;
  std::unique_ptr<SpooledEntry> accounts_;
};
