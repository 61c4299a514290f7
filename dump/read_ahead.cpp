#include "dump/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "dump/shared_snapshot.h"
#include "dump/size_estimates.h"
#include "dump/split_rows.h"
#include "dump/table_backup.h"
#include "dump/table_script.h"
#include "dump/traversal.h"
#include "log/console.h"

namespace {

// How often the table being written shows what it has read so far.
constexpr std::chrono::milliseconds kShowEvery{100};

// Each connection may read a table while connections - 1 others wait for
// their turn. Small tables may go further ahead, so that a connection need
// not wait for each one's turn, while what they hold aside stays below
// kAheadBytes; at most kAheadPerConnection per connection, and kMostAhead,
// which the sinks' lanes allow.
constexpr size_t kAheadPerConnection = 8;
constexpr size_t kMostAhead = 64;
constexpr uint64_t kAheadBytes = 64 << 20;

// A large table further on in the listing may be read early, while tables
// before it are written: at the end the others would wait for it alone. It
// is one of the tables any connection may read ahead whatever their size,
// so at most connections - 1 are read early at once; once done, what it
// holds aside counts as any table's done ahead does, so that small tables
// never take its place and go past the bound.

// A table the listing reached, and how many of the listing's messages come
// before it.
struct PlannedTable {
  std::string database;
  ListedObject table;
  size_t messagesBefore = 0;
};

// The listing, done first on the first connection, its messages held back
// so they can come out between the tables' own.
struct Plan {
  explicit Plan(bool processLogEnabled) : messages(processLogEnabled, RunReporter::Recording::kOn) {}
  RunReporter messages;
  std::vector<PlannedTable> tables;
  TraversalResult result;
};

// One table's reading ahead: written by the connection that takes it, read
// by the run's thread once done is set.
struct Slot {
  std::unique_ptr<RunReporter> messages;
  std::unique_ptr<AheadSink> sink;
  int lane = -1;
  uint64_t held = 0;  // what its sink holds aside once done
  bool taken = false;
  bool done = false;
  std::exception_ptr thrown;
};

class ReadAhead : public ChunkReaders {
 public:
  ReadAhead(DumpContext& context, Plan& plan, std::vector<DbConnection*> connections, RunSink& sink,
            const SizeEstimates& sizes)
      : context_(context), plan_(plan), connections_(std::move(connections)), sink_(sink),
        window_(std::min(kMostAhead, kAheadPerConnection * connections_.size())), slots_(plan.tables.size()),
        live_(connections_.size()) {
    for (size_t i = 0; i < plan.tables.size(); ++i) {
      const auto size = sizes.find({plan.tables[i].database, plan.tables[i].table.name});
      if (size == sizes.end() || !MaySplit(size->second)) continue;
      large_.emplace(size->first);
      largeAt_.push_back(i);
    }
    for (size_t lane = 0; lane < window_; ++lane) freeLanes_.push_back(static_cast<int>(lane));
    PrepareAhead();
  }

  // Emits every table in listing order; what was reached goes to result.
  void Run(TraversalResult* result, std::string* lostReason);

  size_t Count() const override { return connections_.size() - 1; }
  bool MayBeLarge(const std::string& database, const std::string& table) const override {
    // Taken once for the run, before the readers start.
    return large_.count({database, table}) != 0;
  }
  void Queue(RowChunk* chunk) override;
  bool Reclaim(RowChunk* chunk) override;
  void WaitDone(RowChunk* chunk) override;
  bool IsDone(RowChunk* chunk) override;

 private:
  // Gives the slot its messages, sink and lane; on the run's thread, before
  // any reader may take it. At most window_ slots hold them, whatever the
  // number of tables.
  void Prepare(size_t index);
  // Prepares the large tables that may be read early, then the next tables
  // in the listing, while fewer than window_ are prepared and not emitted.
  void PrepareAhead();
  void Read(DbConnection& connection);
  // Reads a queued range of a split table; false when its connection was lost.
  bool ReadQueued(DbConnection& connection, RowChunk& chunk);
  // Says the messages of the table at index recorded so far, after the
  // listing's before it; on the run's thread, while it waits for the table.
  void ShowSoFar(size_t index, size_t* messagesShown, size_t* tableShown);
  void Emit(size_t index, size_t* messagesShown, size_t tableShown);
  // Whether the next table may be taken now; under mutex_.
  bool MayTakeNext() const;
  // Whether a large table further on may be taken now; under mutex_.
  bool MayTakeEarly() const;
  // The tables taken and not emitted; under mutex_.
  size_t Outstanding() const { return next_ - emitted_ + earlyOut_; }
  // Takes the table at next_ and moves next_ past the tables taken early;
  // under mutex_.
  size_t TakeNext();

  DumpContext& context_;
  Plan& plan_;  // its messages are replayed from here
  const std::vector<DbConnection*> connections_;
  RunSink& sink_;
  std::set<std::pair<std::string, std::string>> large_;  // the tables that may be split, by the estimate
  std::vector<size_t> largeAt_;  // where they are in the listing
  const size_t window_;  // the most tables prepared (read or not) and not emitted
  std::vector<Slot> slots_;
  // Kept by the run's thread.
  std::deque<int> freeLanes_;
  size_t prepared_ = 0;   // slots prepared and not emitted
  size_t nextLarge_ = 0;  // the first of largeAt_ not yet prepared to be read early

  std::mutex mutex_;  // guards what follows, each slot's done flag and each chunk's taken and done
  std::condition_variable changed_;
  std::deque<RowChunk*> queued_;  // ranges of split tables no connection has taken
  std::deque<size_t> early_;      // large tables prepared to be read early, not taken
  size_t preparedUpTo_ = 0;       // the tables before it, from next_ on, are prepared
  size_t reading_ = 0;   // tables taken and not done
  size_t next_ = 0;      // the first table no connection has taken
  size_t earlyOut_ = 0;  // tables after next_ taken early
  size_t emitted_ = 0;   // the tables emitted so far
  uint64_t held_ = 0;    // what the tables done and not emitted hold aside
  size_t live_;         // connections still reading
  bool stopping_ = false;
  std::string lostReason_;
};

void ReadAhead::Prepare(size_t index) {
  Slot& slot = slots_[index];
  slot.messages = std::make_unique<RunReporter>(context_.reporter.ProcessLogEnabled(), RunReporter::Recording::kOn);
  slot.lane = freeLanes_.front();
  freeLanes_.pop_front();
  slot.sink = sink_.MakeAheadSink(*slot.messages, slot.lane);
  ++prepared_;
}

void ReadAhead::PrepareAhead() {
  // Only this thread changes preparedUpTo_ and emitted_ and adds to early_.
  size_t early = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    early = early_.size() + earlyOut_;
  }
  std::vector<size_t> added;
  for (; prepared_ < window_ && early + 1 < connections_.size() && nextLarge_ < largeAt_.size(); ++nextLarge_) {
    const size_t index = largeAt_[nextLarge_];
    if (index < preparedUpTo_ || slots_[index].sink) continue;
    Prepare(index);
    added.push_back(index);
    ++early;
  }
  size_t upTo = preparedUpTo_;
  for (; prepared_ < window_ && upTo < slots_.size(); ++upTo) {
    if (upTo >= emitted_ && !slots_[upTo].sink) Prepare(upTo);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  early_.insert(early_.end(), added.begin(), added.end());
  preparedUpTo_ = upTo;
  changed_.notify_all();
}

bool ReadAhead::MayTakeNext() const {
  if (next_ >= preparedUpTo_) return false;
  if (Outstanding() < connections_.size()) return true;
  return held_ < kAheadBytes;
}

bool ReadAhead::MayTakeEarly() const {
  if (early_.empty()) return false;
  if (early_.front() == next_) return MayTakeNext();
  // The table whose turn it is goes first.
  if (next_ == emitted_ && MayTakeNext()) return false;
  return earlyOut_ + 1 < connections_.size() && Outstanding() < connections_.size();
}

size_t ReadAhead::TakeNext() {
  const size_t index = next_++;
  slots_[index].taken = true;
  const auto early = std::find(early_.begin(), early_.end(), index);
  if (early != early_.end()) early_.erase(early);
  for (; next_ < slots_.size() && slots_[next_].taken; ++next_) --earlyOut_;
  return index;
}

void ReadAhead::Queue(RowChunk* chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(chunk);
  changed_.notify_all();
}

bool ReadAhead::Reclaim(RowChunk* chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chunk->taken) return false;
  // A range whose queuing failed part way is not in the queue, and is still
  // the caller's to read.
  const auto queued = std::find(queued_.begin(), queued_.end(), chunk);
  if (queued != queued_.end()) queued_.erase(queued);
  chunk->taken = true;
  return true;
}

void ReadAhead::WaitDone(RowChunk* chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [chunk] { return chunk->done; });
}

bool ReadAhead::IsDone(RowChunk* chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunk->done;
}

bool ReadAhead::ReadQueued(DbConnection& connection, RowChunk& chunk) {
  ReadChunk(connection, chunk, true);
  const bool lost = ConnectionLost(connection);
  std::lock_guard<std::mutex> lock(mutex_);
  chunk.done = true;
  if (lost) {
    --live_;
    lostReason_ = connection.LastError();
  }
  changed_.notify_all();
  return !lost;
}

void ReadAhead::Read(DbConnection& connection) {
  std::string current;  // the database the connection has selected
  for (;;) {
    size_t index = 0;
    RowChunk* chunk = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Ranges of a split table come first: its script is the one the
      // others wait behind. While any table is read, ranges may still come.
      changed_.wait(lock, [&] {
        return stopping_ || !queued_.empty() || MayTakeEarly() || MayTakeNext() ||
               (next_ == slots_.size() && reading_ == 0);
      });
      if (stopping_) break;
      if (!queued_.empty()) {
        chunk = queued_.front();
        queued_.pop_front();
        chunk->taken = true;
      } else if (MayTakeEarly()) {
        if (early_.front() == next_) {
          index = TakeNext();
        } else {
          index = early_.front();
          early_.pop_front();
          slots_[index].taken = true;
          ++earlyOut_;
        }
        ++reading_;
      } else if (next_ == slots_.size()) {
        break;
      } else {
        index = TakeNext();
        ++reading_;
      }
    }
    if (chunk) {
      if (!ReadQueued(connection, *chunk)) break;
      continue;
    }
    Slot& slot = slots_[index];
    const PlannedTable& planned = plan_.tables[index];
    bool lost = false;
    try {
      // Unqualified row queries name tables of the current database.
      bool selected = planned.database == current;
      if (!selected && connection.SelectDatabase(planned.database)) {
        current = planned.database;
        selected = true;
      } else if (!selected) {
        slot.messages->Fail("Not select database " + planned.database,
                            "ERROR SELECT DATABASE: " + planned.database);
      }
      if (selected) {
        DumpContext table = context_.WithConnection(connection).WithSink(*slot.sink).WithReporter(*slot.messages);
        table.chunkReaders = this;
        BackupObject(table, planned.database, planned.table);
      }
      lost = ConnectionLost(connection);
      slot.held = slot.sink->HeldBytes();
    } catch (...) {
      slot.thrown = std::current_exception();
      lost = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // One read early holds its bytes aside like any other done ahead.
    held_ += slot.held;
    slot.done = true;
    --reading_;
    if (lost) {
      --live_;
      if (!slot.thrown) lostReason_ = connection.LastError();
    }
    changed_.notify_all();
    if (lost) break;
  }
  // Also after a failure thrown on this thread, which left the connection up.
  connection.Execute(kEndSnapshot);
}

void ReadAhead::ShowSoFar(size_t index, size_t* messagesShown, size_t* tableShown) {
  RunReporter& reporter = context_.reporter;
  const size_t before = plan_.tables[index].messagesBefore;
  plan_.messages.Replay(reporter, *messagesShown, before);
  *messagesShown = before;
  const size_t recorded = slots_[index].messages->RecordCount();
  slots_[index].messages->Replay(reporter, *tableShown, recorded);
  *tableShown = recorded;
}

void ReadAhead::Emit(size_t index, size_t* messagesShown, size_t tableShown) {
  Slot& slot = slots_[index];
  RunReporter& reporter = context_.reporter;
  const size_t before = plan_.tables[index].messagesBefore;
  plan_.messages.Replay(reporter, *messagesShown, before);
  *messagesShown = before;
  slot.messages->Replay(reporter, tableShown, std::numeric_limits<size_t>::max());
  slot.sink->Deliver(reporter);
  slot.sink.reset();
  slot.messages.reset();
  // What the table's writer threads had the library log belongs before the
  // next table.
  FlushConsoleLog();
}

void ReadAhead::Run(TraversalResult* result, std::string* lostReason) {
  std::vector<std::thread> readers;
  for (DbConnection* connection : connections_) {
    try {
      readers.emplace_back([this, connection] { Read(*connection); });
    } catch (const std::system_error& error) {
      // A connection without its thread reads nothing; the others go on.
      std::lock_guard<std::mutex> lock(mutex_);
      --live_;
      lostReason_ = error.what();
    }
  }
  std::exception_ptr thrown;
  size_t messagesShown = 0;
  size_t index = 0;
  // Whatever ends the emitting (running out of memory here or on a reader)
  // must first see every reader thread ended.
  try {
    for (; index < slots_.size(); ++index) {
      // The table whose turn it is says what it has so far (its progress
      // above all) while its rows still arrive.
      size_t tableShown = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [&] { return slots_[index].done || (live_ == 0 && next_ <= index); };
        while (!changed_.wait_for(lock, kShowEvery, ready)) {
          if (!slots_[index].taken) continue;
          lock.unlock();
          ShowSoFar(index, &messagesShown, &tableShown);
          lock.lock();
        }
        if (!slots_[index].done) break;
      }
      if ((thrown = slots_[index].thrown)) break;
      const uint64_t held = slots_[index].held;
      Emit(index, &messagesShown, tableShown);
      freeLanes_.push_back(slots_[index].lane);
      --prepared_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= held;
        emitted_ = index + 1;
      }
      PrepareAhead();
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  for (std::thread& reader : readers) reader.join();
  if (thrown) std::rethrow_exception(thrown);
  *result = plan_.result;
  if (index == slots_.size()) {
    plan_.messages.Replay(context_.reporter, messagesShown, std::numeric_limits<size_t>::max());
    return;
  }
  // Every connection is gone: name what was not reached, as one connection
  // would have, the rest of this database's tables and the later databases.
  result->connectionLost = true;
  *lostReason = lostReason_;
  const std::string& database = plan_.tables[index].database;
  for (size_t i = index; i < plan_.tables.size(); ++i) {
    const PlannedTable& planned = plan_.tables[i];
    if (planned.database == database) {
      result->notDone.push_back(UnreachedName(database, planned.table));
    } else if (planned.database != plan_.tables[i - 1].database) {
      result->notDone.push_back(QuoteIdentifier(planned.database));
    }
  }
}

void SayAndLog(DumpContext& context, const std::string& message) {
  context.reporter.Console(message);
  context.reporter.ProcessLog(message);
}

void ReadOverOne(DumpContext& context, const std::string& reason, ScopeSnapshot* snapshot) {
  SayAndLog(context, "Not synchronize connections: " + reason + "; reading over one connection");
  snapshot->facts.fallback = reason;
  BackupScope(context, snapshot);
}

// How many connections the run can use: one per table it would take now,
// told by a listing that says nothing, and all of them when a table may be
// large enough to be split over them; with the server's estimate of the
// tables' sizes, which serves the whole run. What is backed up is listed
// again inside the snapshot. False when the connection was lost.
bool CountConnections(DumpContext& context, size_t connections, size_t* usable, SizeEstimates* sizes) {
  RunReporter silent(false, RunReporter::Recording::kOn);
  DumpContext counting = context.WithReporter(silent);
  std::vector<std::pair<std::string, std::string>> tables;
  const TableVisit count = [&tables](DumpContext&, const std::string& db, const ListedObject& object) {
    tables.emplace_back(db, object.name);
  };
  const TraversalResult result = TraverseScope(counting, count, ColumnSource::kEachTable);
  if (result.connectionLost) return false;
  *usable = std::min(connections, tables.size());
  if (tables.empty()) return true;
  // Statistics, not rows: taken outside the snapshot, they serve it as well.
  *sizes = EstimateSizes(context.connection, tables);
  if (tables.size() >= connections) return true;
  // The estimate is enough here: the table's own count decides.
  for (const auto& size : *sizes) {
    if (MaySplit(size.second)) *usable = connections;
  }
  return true;
}

// Marks the planned tables that the estimate holds to a few rows, so that
// they are read before they are counted; a table the estimate got wrong is
// only counted after all. A table without an estimate is counted.
void MarkFewRows(const SizeEstimates& sizes, std::vector<PlannedTable>* tables) {
  for (PlannedTable& planned : *tables) {
    const auto size = sizes.find({planned.database, planned.table.name});
    planned.table.fewRows =
        planned.table.kind == ObjectKind::kTable && size != sizes.end() && HoldsFewRows(size->second);
  }
}

// Starts the one snapshot on every reader, the holder made and closed for
// that alone; false, with the reason, when it could not be had.
bool StartReaders(std::unique_ptr<DbConnection> holderConnection, const std::vector<DbConnection*>& readers,
                  std::string* reason) {
  CommitHolder holder(std::move(holderConnection));
  return StartSharedSnapshot(holder, readers, reason);
}

}  // namespace

void BackupScopeReadAhead(DumpContext& context, RunSink& sink, int connections, ConnectionFactory& factory,
                          ScopeSnapshot* snapshot) {
  size_t wanted = 0;
  SizeEstimates sizes;
  // A listing cut short is told by BackupScope in its own words.
  if (!CountConnections(context, static_cast<size_t>(connections), &wanted, &sizes) || wanted < 2) {
    factory.Close();
    BackupScope(context, snapshot);
    return;
  }
  // The readers but the first, and the holder.
  std::string reason;
  std::vector<std::unique_ptr<DbConnection>> others = OpenConnections(factory, wanted, &reason);
  factory.Close();
  const std::string shortReason = reason;
  if (others.size() < 2) {
    others.clear();
    ReadOverOne(context, reason, snapshot);
    return;
  }
  std::unique_ptr<DbConnection> holder = std::move(others.back());
  others.pop_back();
  std::vector<DbConnection*> readers = {&context.connection};
  for (const auto& connection : others) readers.push_back(connection.get());
  if (!StartReaders(std::move(holder), readers, &reason)) {
    others.clear();
    ReadOverOne(context, reason, snapshot);
    return;
  }
  // Every reader's snapshot shows the same moment: the first one's position
  // is theirs.
  snapshot->facts.started = true;
  snapshot->facts.connections = static_cast<int>(readers.size());
  snapshot->binaryLog = ReadSnapshotPosition(context.connection);
  if (readers.size() < wanted) {
    SayAndLog(context, "Not open all connections: " + shortReason + "; reading over " +
                           std::to_string(readers.size()) + " connections");
  }

  Plan plan(context.reporter.ProcessLogEnabled());
  DumpContext listing = context.WithReporter(plan.messages);
  listing.listingHelpers.assign(readers.begin() + 1, readers.end());
  const TableVisit note = [&plan](DumpContext&, const std::string& db, const ListedObject& table) {
    plan.tables.push_back({db, table, plan.messages.RecordCount()});
  };
  plan.result = TraverseScope(listing, note, ColumnSource::kDatabase);
  TraversalResult result;
  std::string lostReason;
  if (plan.result.connectionLost) {
    // As over one connection: the listing's messages, then what was lost.
    plan.messages.Replay(context.reporter, 0, std::numeric_limits<size_t>::max());
    for (DbConnection* reader : readers) reader->Execute(kEndSnapshot);
    result = plan.result;
    lostReason = context.connection.LastError();
  } else {
    MarkFewRows(sizes, &plan.tables);
    ReadAhead(context, plan, readers, sink, sizes).Run(&result, &lostReason);
  }
  snapshot->emptyDatabases = result.emptyDatabases;
  ReportScopeEnd(context, result, lostReason);
}
