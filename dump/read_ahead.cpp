#include "dump/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "dump/table_backup.h"
#include "dump/table_script.h"
#include "dump/traversal.h"
#include "log/console.h"

// A long query elsewhere can keep the hold from being granted; while the
// request waits, the server's writers wait behind it, so it must give up
// soon. Only the holder's session has it.
const char kLockWaitTimeout[] = "SET SESSION lock_wait_timeout = 3";
const char kBackupStageStart[] = "BACKUP STAGE START";
const char kBackupStageBlockCommit[] = "BACKUP STAGE BLOCK_COMMIT";
const char kBackupStageEnd[] = "BACKUP STAGE END";

bool StartSharedSnapshot(DbConnection& holder, const std::vector<DbConnection*>& readers, std::string* reason) {
  const auto giveUp = [&](DbConnection& failed, size_t started, bool staged) {
    *reason = failed.LastError();
    for (size_t i = 0; i < started; ++i) readers[i]->Execute(kEndSnapshot);
    if (staged) holder.Execute(kBackupStageEnd);
    return false;
  };
  if (!holder.Execute(kLockWaitTimeout)) return giveUp(holder, 0, false);
  if (!holder.Execute(kBackupStageStart)) return giveUp(holder, 0, false);
  if (!holder.Execute(kBackupStageBlockCommit)) return giveUp(holder, 0, true);
  // No commit can land between two of these starts, so all see one moment.
  for (size_t i = 0; i < readers.size(); ++i) {
    if (!readers[i]->Execute(kStartSnapshot)) return giveUp(*readers[i], i, true);
  }
  if (!holder.Execute(kBackupStageEnd)) return giveUp(holder, readers.size(), false);
  return true;
}

namespace {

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
  bool done = false;
  std::exception_ptr thrown;
};

class ReadAhead {
 public:
  ReadAhead(DumpContext& context, Plan& plan, std::vector<DbConnection*> connections, RunSink& sink)
      : context_(context), plan_(plan), connections_(std::move(connections)), sink_(sink),
        slots_(plan.tables.size()), live_(connections_.size()) {
    for (size_t i = 0; i < connections_.size() && i < slots_.size(); ++i) Prepare(i);
  }

  // Emits every table in listing order; what was reached goes to result.
  void Run(TraversalResult* result, std::string* lostReason);

 private:
  // Gives the slot its messages and sink; on the run's thread, before any
  // reader may take it. Only the window's slots hold them, whatever the
  // number of tables.
  void Prepare(size_t index);
  void Read(DbConnection& connection);
  void Emit(size_t index, size_t* messagesShown);

  DumpContext& context_;
  Plan& plan_;  // its messages are replayed from here
  const std::vector<DbConnection*> connections_;
  RunSink& sink_;
  std::vector<Slot> slots_;

  std::mutex mutex_;  // guards what follows and each slot's done flag
  std::condition_variable changed_;
  size_t next_ = 0;     // the first table no connection has taken
  size_t emitted_ = 0;  // the tables emitted so far
  size_t live_;         // connections still reading
  bool stopping_ = false;
  std::string lostReason_;
};

void ReadAhead::Prepare(size_t index) {
  Slot& slot = slots_[index];
  slot.messages = std::make_unique<RunReporter>(context_.reporter.ProcessLogEnabled(), RunReporter::Recording::kOn);
  slot.sink = sink_.MakeAheadSink(*slot.messages, static_cast<int>(index % connections_.size()));
}

void ReadAhead::Read(DbConnection& connection) {
  const size_t window = connections_.size();
  std::string current;  // the database the connection has selected
  for (;;) {
    size_t index;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || next_ == slots_.size() || next_ < emitted_ + window; });
      if (stopping_ || next_ == slots_.size()) break;
      index = next_++;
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
        DumpContext table{connection,     *slot.sink,           *slot.messages,         context_.table,
                          context_.limit, context_.qualifyTables, context_.clientQuoting, context_.fullSchema};
        BackupObject(table, planned.database, planned.table);
      }
      lost = ConnectionLost(connection);
    } catch (...) {
      slot.thrown = std::current_exception();
      lost = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slot.done = true;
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

void ReadAhead::Emit(size_t index, size_t* messagesShown) {
  Slot& slot = slots_[index];
  RunReporter& reporter = context_.reporter;
  const size_t before = plan_.tables[index].messagesBefore;
  plan_.messages.Replay(reporter, *messagesShown, before);
  *messagesShown = before;
  slot.messages->Replay(reporter, 0, std::numeric_limits<size_t>::max());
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
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return slots_[index].done || (live_ == 0 && next_ <= index); });
        if (!slots_[index].done) break;
      }
      if ((thrown = slots_[index].thrown)) break;
      Emit(index, &messagesShown);
      if (index + connections_.size() < slots_.size()) Prepare(index + connections_.size());
      std::lock_guard<std::mutex> lock(mutex_);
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

void ReadOverOne(DumpContext& context, const std::string& database, const std::string& reason) {
  const std::string message = "Not synchronize connections: " + reason + "; reading over one connection";
  context.reporter.Console(message);
  context.reporter.ProcessLog(message);
  BackupScope(context, database);
}

}  // namespace

void BackupScopeReadAhead(DumpContext& context, RunSink& sink, const std::string& database, int connections,
                          ConnectionSource& source) {
  Plan plan(context.reporter.ProcessLogEnabled());
  DumpContext listing{context.connection, context.sink,          plan.messages,         context.table,
                      context.limit,      context.qualifyTables, context.clientQuoting, context.fullSchema};
  const TableVisit note = [&plan](DumpContext&, const std::string& db, const ListedObject& table) {
    plan.tables.push_back({db, table, plan.messages.RecordCount()});
  };
  plan.result = database.empty() ? TraverseAllDatabases(listing, note) : TraverseDatabase(listing, database, note);
  const size_t wanted = std::min(static_cast<size_t>(connections), plan.tables.size());
  // A listing cut short is told by BackupScope in its own words.
  if (plan.result.connectionLost || wanted < 2) {
    source.Close();
    BackupScope(context, database);
    return;
  }
  // The holder ends its own transaction with the hold, so it reads nothing.
  std::vector<std::unique_ptr<DbConnection>> others;
  std::vector<DbConnection*> all = {&context.connection};
  std::string reason;
  while (others.size() < wanted) {
    std::unique_ptr<DbConnection> connection = source.Open(&reason);
    if (!connection) break;
    if (others.size() + 1 < wanted) all.push_back(connection.get());
    others.push_back(std::move(connection));
  }
  source.Close();
  if (others.size() < wanted || !StartSharedSnapshot(*others.back(), all, &reason)) {
    others.clear();
    ReadOverOne(context, database, reason);
    return;
  }
  others.pop_back();
  TraversalResult result;
  std::string lostReason;
  ReadAhead(context, plan, all, sink).Run(&result, &lostReason);
  ReportScopeEnd(context, result, lostReason);
}
