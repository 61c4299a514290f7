// A connection that answers from tables of canned results, for testing the
// dump engine without a server. Every statement it receives is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db_connection.h"

using FakeRow = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL

class FakeConnection : public DbConnection {
 public:
  // The rows a query returns; a query with no answer fails.
  std::map<std::string, std::vector<FakeRow>> answers;
  // A streamed answer to this query breaks off after this many rows, with
  // the error of a lost connection.
  std::map<std::string, size_t> breaksAfter;
  std::set<std::string> failingStatements;
  std::vector<std::string> databases;
  std::map<std::string, std::vector<std::string>> tables;  // by database
  std::set<std::string> unselectable;
  bool listingFails = false;
  std::pair<unsigned, std::string> listingError = {2006, "Server has gone away"};
  // After a streamed answer broke off, every statement fails as on a
  // connection the server dropped.
  bool goneAfterBreak = false;
  bool gone = false;
  // The error of a query that has no answer; 1064 for any other.
  std::map<std::string, std::pair<unsigned, std::string>> queryErrors;
  // Rows for every query that starts with the key, when answers has none.
  std::map<std::string, std::vector<FakeRow>> answersByPrefix;
  // A statement holding any of these bytes fails, as one whose trigger
  // signals an error does, with this error.
  std::vector<std::string> failingWhenHolding;
  std::pair<unsigned, std::string> holdingError = {1644, "refused row"};
  // Once this many statements were sent the connection is lost: every
  // later statement fails with the client library's 2013.
  size_t losesAfter = static_cast<size_t>(-1);
  // Each INSERT takes this long (the rest none), so that other threads get
  // their turn and a statement sent after a slow one can finish first.
  std::chrono::microseconds insertDelay{0};
  // A statement or query that starts with a key takes that long, so that
  // what another connection sends meanwhile shows whether it waited.
  std::map<std::string, std::chrono::microseconds> delayWhenStarting;
  // A statement that starts with a key fails that many times more with the
  // server's 1205, as one whose lock another session holds.
  std::map<std::string, int> lockedFor;

  std::vector<std::string> statements;  // everything sent, in order
  std::string currentDatabase;

  std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) override;
  bool Execute(const std::string& statement) override;
  bool ListDatabases(std::vector<std::string>* names) override;
  bool ListTables(std::vector<std::string>* names) override;
  bool SelectDatabase(const std::string& name) override;
  std::string LastError() const override { return error_; }
  unsigned LastErrorNumber() const override { return errorNumber_; }
  // An INSERT inserts each of its rows and warns of nothing, unless
  // effectOf says otherwise; every other statement changes no row.
  Effect LastEffect() const override { return effect_; }
  std::function<Effect(const std::string& statement)> effectOf;

 private:
  friend class FakeResult;
  // True, with the error set, when the connection is gone.
  bool Gone() {
    if (gone) SetError(2006, "Server has gone away");
    return gone;
  }
  void SetError(unsigned number, const std::string& text) {
    errorNumber_ = number;
    error_ = text;
  }
  void DelayIfSlow(const std::string& statement) const {
    for (const auto& [prefix, delay] : delayWhenStarting) {
      if (statement.compare(0, prefix.size(), prefix) == 0) std::this_thread::sleep_for(delay);
    }
  }

  unsigned errorNumber_ = 0;
  std::string error_;
  Effect effect_;
};

class FakeResult : public QueryResult {
 public:
  FakeResult(FakeConnection& connection, const std::vector<FakeRow>& rows, size_t breakAfter)
      : connection_(connection), rows_(rows), breakAfter_(breakAfter) {}

  unsigned FieldCount() const override { return rows_.empty() ? 0 : static_cast<unsigned>(rows_[0].size()); }

  bool Next(ResultRow* row) override {
    if (next_ == breakAfter_) {
      connection_.SetError(2013, "Lost connection to server during query");
      connection_.gone = connection_.goneAfterBreak;
      return false;
    }
    if (next_ == rows_.size()) return false;
    const FakeRow& source = rows_[next_++];
    fields_.clear();
    lengths_.clear();
    for (const auto& field : source) {
      fields_.push_back(field ? field->data() : nullptr);
      lengths_.push_back(field ? field->size() : 0);
    }
    row->fields = fields_.data();
    row->lengths = lengths_.data();
    row->count = static_cast<unsigned>(source.size());
    return true;
  }

 private:
  FakeConnection& connection_;
  const std::vector<FakeRow>& rows_;
  size_t breakAfter_;
  size_t next_ = 0;
  std::vector<const char*> fields_;
  std::vector<unsigned long> lengths_;
};

inline std::unique_ptr<QueryResult> FakeConnection::Query(const std::string& query, bool streamed) {
  statements.push_back(query);
  SetError(0, "");
  if (Gone()) return nullptr;
  if (statements.size() > losesAfter) {
    SetError(2013, "Lost connection to server during query");
    return nullptr;
  }
  DelayIfSlow(query);
  const std::vector<FakeRow>* rows = nullptr;
  const auto answer = answers.find(query);
  if (answer != answers.end()) rows = &answer->second;
  for (const auto& prefix : answersByPrefix) {
    if (!rows && query.compare(0, prefix.first.size(), prefix.first) == 0) rows = &prefix.second;
  }
  if (!rows) {
    const auto refusal = queryErrors.find(query);
    if (refusal != queryErrors.end()) {
      SetError(refusal->second.first, refusal->second.second);
    } else {
      SetError(1064, "no answer for: " + query);
    }
    return nullptr;
  }
  const auto cut = breaksAfter.find(query);
  const size_t breakAfter = streamed && cut != breaksAfter.end() ? cut->second : static_cast<size_t>(-1);
  return std::make_unique<FakeResult>(*this, *rows, breakAfter);
}

inline bool FakeConnection::Execute(const std::string& statement) {
  statements.push_back(statement);
  SetError(0, "");
  effect_ = Effect();
  if (Gone()) return false;
  if (insertDelay.count() && statement.rfind("INSERT", 0) == 0) std::this_thread::sleep_for(insertDelay);
  DelayIfSlow(statement);
  if (statements.size() > losesAfter) {
    SetError(2013, "Lost connection to server during query");
    return false;
  }
  for (auto& [prefix, times] : lockedFor) {
    if (times > 0 && statement.compare(0, prefix.size(), prefix) == 0) {
      --times;
      SetError(1205, "Lock wait timeout exceeded; try restarting transaction");
      return false;
    }
  }
  if (failingStatements.count(statement)) {
    SetError(1142, "refused: " + statement);
    return false;
  }
  for (const std::string& bytes : failingWhenHolding) {
    if (statement.find(bytes) != std::string::npos) {
      SetError(holdingError.first, holdingError.second);
      return false;
    }
  }
  if (effectOf) {
    effect_ = effectOf(statement);
  } else if (statement.rfind("INSERT", 0) == 0) {
    // One row, and one more for each "),(" between rows.
    effect_.affectedRows = 1;
    for (size_t at = statement.find("),("); at != std::string::npos; at = statement.find("),(", at + 3)) {
      ++effect_.affectedRows;
    }
  }
  return true;
}

inline bool FakeConnection::ListDatabases(std::vector<std::string>* names) {
  statements.push_back("<list databases>");
  if (Gone()) return false;
  if (listingFails) {
    SetError(listingError.first, listingError.second);
    return false;
  }
  *names = databases;
  return true;
}

inline bool FakeConnection::ListTables(std::vector<std::string>* names) {
  statements.push_back("<list tables of " + currentDatabase + ">");
  names->clear();
  if (Gone()) return false;
  if (listingFails) {
    SetError(listingError.first, listingError.second);
    return false;
  }
  const auto found = tables.find(currentDatabase);
  if (found != tables.end()) *names = found->second;
  return true;
}

inline bool FakeConnection::SelectDatabase(const std::string& name) {
  statements.push_back("<select " + name + ">");
  if (Gone() || unselectable.count(name)) return false;
  currentDatabase = name;
  return true;
}
