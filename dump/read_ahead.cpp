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
#include <unordered_set>

#include "dump/shared_snapshot.h"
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
  uint64_t held = 0;  // what its sink holds aside once done
  bool done = false;
  std::exception_ptr thrown;
};

class ReadAhead : public ChunkReaders {
 public:
  ReadAhead(DumpContext& context, Plan& plan, std::vector<DbConnection*> connections, RunSink& sink,
            std::set<std::pair<std::string, std::string>> large)
      : context_(context), plan_(plan), connections_(std::move(connections)), sink_(sink), large_(std::move(large)),
        window_(std::min(kMostAhead, kAheadPerConnection * connections_.size())), slots_(plan.tables.size()),
        live_(connections_.size()) {
    for (size_t i = 0; i < window_ && i < slots_.size(); ++i) Prepare(i);
  }

  // Emits every table in listing order; what was reached goes to result.
  void Run(TraversalResult* result, std::string* lostReason);

  size_t Count() const override { return connections_.size() - 1; }
  bool MayBeLarge(const std::string& database, const std::string& table) const override {
    return large_.count({database, table}) != 0;
  }
  void Queue(RowChunk* chunk) override;
  bool Reclaim(RowChunk* chunk) override;
  void WaitDone(RowChunk* chunk) override;
  bool IsDone(RowChunk* chunk) override;

 private:
  // Gives the slot its messages and sink; on the run's thread, before any
  // reader may take it. Only the window's slots hold them, whatever the
  // number of tables.
  void Prepare(size_t index);
  void Read(DbConnection& connection);
  // Reads a queued range of a split table; false when its connection was lost.
  bool ReadQueued(DbConnection& connection, RowChunk& chunk);
  // Says the messages of the table at index recorded so far, after the
  // listing's before it; on the run's thread, while it waits for the table.
  void ShowSoFar(size_t index, size_t* messagesShown, size_t* tableShown);
  void Emit(size_t index, size_t* messagesShown, size_t tableShown);
  // Whether the next table may be taken now; under mutex_.
  bool MayTakeNext() const;

  DumpContext& context_;
  Plan& plan_;  // its messages are replayed from here
  const std::vector<DbConnection*> connections_;
  RunSink& sink_;
  const std::set<std::pair<std::string, std::string>> large_;  // the tables that may be split, by the estimate
  const size_t window_;  // the most tables read and not emitted
  std::vector<Slot> slots_;

  std::mutex mutex_;  // guards what follows, each slot's done flag and each chunk's taken and done
  std::condition_variable changed_;
  std::deque<RowChunk*> queued_;  // ranges of split tables no connection has taken
  size_t reading_ = 0;  // tables taken and not done
  size_t next_ = 0;     // the first table no connection has taken
  size_t emitted_ = 0;  // the tables emitted so far
  uint64_t held_ = 0;   // what the tables done and not emitted hold aside
  size_t live_;         // connections still reading
  bool stopping_ = false;
  std::string lostReason_;
};

void ReadAhead::Prepare(size_t index) {
  Slot& slot = slots_[index];
  slot.messages = std::make_unique<RunReporter>(context_.reporter.ProcessLogEnabled(), RunReporter::Recording::kOn);
  slot.sink = sink_.MakeAheadSink(*slot.messages, static_cast<int>(index % window_));
}

bool ReadAhead::MayTakeNext() const {
  if (next_ >= slots_.size()) return false;
  if (next_ < emitted_ + connections_.size()) return true;
  return next_ < emitted_ + window_ && held_ < kAheadBytes;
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
        return stopping_ || !queued_.empty() || MayTakeNext() || (next_ == slots_.size() && reading_ == 0);
      });
      if (stopping_) break;
      if (!queued_.empty()) {
        chunk = queued_.front();
        queued_.pop_front();
        chunk->taken = true;
      } else if (next_ == slots_.size()) {
        break;
      } else {
        index = next_++;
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
          if (next_ <= index) continue;
          lock.unlock();
          ShowSoFar(index, &messagesShown, &tableShown);
          lock.lock();
        }
        if (!slots_[index].done) break;
      }
      if ((thrown = slots_[index].thrown)) break;
      const uint64_t held = slots_[index].held;
      Emit(index, &messagesShown, tableShown);
      if (index + window_ < slots_.size()) Prepare(index + window_);
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= held;
      emitted_ = index + 1;
      changed_.notify_all();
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
// large enough to be split over them. What is backed up is listed again
// inside the snapshot. False when the connection was lost.
bool CountConnections(DumpContext& context, size_t connections, size_t* usable) {
  RunReporter silent(false, RunReporter::Recording::kOn);
  DumpContext counting = context.WithReporter(silent);
  std::vector<std::pair<std::string, std::string>> tables;
  const TableVisit count = [&tables](DumpContext&, const std::string& db, const ListedObject& object) {
    tables.emplace_back(db, object.name);
  };
  const TraversalResult result = TraverseScope(counting, count, ColumnSource::kEachTable);
  if (result.connectionLost) return false;
  *usable = std::min(connections, tables.size());
  if (tables.empty() || tables.size() >= connections) return true;
  // The server's estimate is enough here: the table's own count decides.
  if (!EstimatedLarge(context.connection, tables).empty()) *usable = connections;
  return true;
}

// Marks the planned tables that the server's estimate (InnoDB keeps one in
// its statistics) puts well below kSplitLeastRows rows and a few pages, so
// that they are read before they are counted; a table the estimate got
// wrong is only counted after all. An estimate that cannot be had marks
// nothing.
void MarkFewRows(DbConnection& connection, std::vector<PlannedTable>* tables) {
  std::string database;
  std::unordered_set<std::string> few;  // of database, as the server names them
  for (PlannedTable& planned : *tables) {
    if (planned.database != database) {
      database = planned.database;
      few.clear();
      std::unique_ptr<QueryResult> result = connection.Query(
          "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + QuoteStringLiteral(database) +
              " AND TABLE_TYPE = 'BASE TABLE' AND ENGINE = 'InnoDB' AND TABLE_ROWS < " +
              std::to_string(kSplitLeastRows / 2) + " AND DATA_LENGTH < " + std::to_string(256 << 10),
          false);
      ResultRow row;
      while (result && result->Next(&row)) {
        if (row.count == 1 && row.fields[0]) few.emplace(row.fields[0], row.lengths[0]);
      }
    }
    planned.table.fewRows = planned.table.kind == ObjectKind::kTable && few.count(planned.table.name) > 0;
  }
  // The estimates' metadata locks, if the server kept any, go before the
  // tables are read.
  connection.Execute(kTableRollback);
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
  // A listing cut short is told by BackupScope in its own words.
  if (!CountConnections(context, static_cast<size_t>(connections), &wanted) || wanted < 2) {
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
    std::vector<std::pair<std::string, std::string>> names;
    for (const PlannedTable& planned : plan.tables) names.emplace_back(planned.database, planned.table.name);
    std::set<std::pair<std::string, std::string>> large = EstimatedLarge(context.connection, names);
    MarkFewRows(context.connection, &plan.tables);
    ReadAhead(context, plan, readers, sink, std::move(large)).Run(&result, &lostReason);
  }
  snapshot->emptyDatabases = result.emptyDatabases;
  ReportScopeEnd(context, result, lostReason);
}
