// A fake connection that also writes what it is sent into a journal shared
// with other connections, so a test sees the order in which the server got
// the statements of several connections, also after the run dropped them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_connection.h"

class Journal {
 public:
  void Add(int connection, const std::string& statement) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_back(connection, statement);
  }
  // Every entry, in order: the connection's number and the statement.
  std::vector<std::pair<int, std::string>> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // What one connection was sent, in order.
  std::vector<std::string> Of(int connection) {
    std::vector<std::string> sent;
    for (const auto& [who, statement] : Entries()) {
      if (who == connection) sent.push_back(statement);
    }
    return sent;
  }
  // The first position of statement on connection in Entries(); -1: never.
  int Position(int connection, const std::string& statement) {
    const auto entries = Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == std::make_pair(connection, statement)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> entries_;
};

class JournaledConnection : public DbConnection {
 public:
  JournaledConnection(FakeConnection& fake, int number, Journal& journal)
      : fake_(fake), number_(number), journal_(journal) {}

  // Called with each statement before the fake answers it.
  std::function<void(const std::string& statement)> beforeAnswer;

  std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) override {
    Note(query);
    return fake_.Query(query, streamed);
  }
  bool Execute(const std::string& statement) override {
    Note(statement);
    return fake_.Execute(statement);
  }
  bool ListDatabases(std::vector<std::string>* names) override {
    Note("<list databases>");
    return fake_.ListDatabases(names);
  }
  bool ListTables(std::vector<std::string>* names) override {
    Note("<list tables of " + fake_.currentDatabase + ">");
    return fake_.ListTables(names);
  }
  bool SelectDatabase(const std::string& name) override {
    Note("<select " + name + ">");
    return fake_.SelectDatabase(name);
  }
  std::string LastError() const override { return fake_.LastError(); }
  unsigned LastErrorNumber() const override { return fake_.LastErrorNumber(); }
  Effect LastEffect() const override { return fake_.LastEffect(); }

 private:
  void Note(const std::string& statement) {
    journal_.Add(number_, statement);
    if (beforeAnswer) beforeAnswer(statement);
  }

  FakeConnection& fake_;
  const int number_;
  Journal& journal_;
};

// A journaled connection that owns its fake.
class OwnedJournaledConnection : public JournaledConnection {
 public:
  OwnedJournaledConnection(std::unique_ptr<FakeConnection> fake, int number, Journal& journal)
      : JournaledConnection(*fake, number, journal), owned_(std::move(fake)) {}

 private:
  std::unique_ptr<FakeConnection> owned_;
};
