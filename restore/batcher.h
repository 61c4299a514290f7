// Consecutive one-row inserts of one table merged into multi-row statements
// of bounded size, remembering each row's script line for retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "restore/script_reader.h"

// One batch at a time; its buffers are kept across Clear, so a run of any
// length allocates only while batches grow past the largest one so far.
class InsertBatcher {
 public:
  // Batches hold at most budgetBytes of statement text, but a single row
  // larger than that still makes a batch of its own.
  explicit InsertBatcher(size_t budgetBytes) : budget_(budgetBytes) {}

  // Adds the row of insert (a Statement::Kind::kInsert) when the batch is
  // empty, or holds rows of the same table and stays within the budget with
  // it. False, with the batch unchanged, otherwise: send it, Clear, add again.
  bool Add(const Statement& insert);

  // True when the batch holds no row.
  bool empty() const { return rows_.empty(); }
  // The rows the batch holds.
  size_t rowCount() const { return rows_.size(); }

  // The batch as one statement: "INSERT IGNORE `t` VALUES (...),(...)", no ';'.
  const std::string& text() const { return text_; }

  // The script line of row i (from 0, in the order added).
  uint64_t RowLine(size_t i) const { return rows_[i].line; }

  // Row i alone as the statement it came from, into *statement (reused),
  // for retrying a failed batch row by row to name the failing line.
  void RowStatement(size_t i, std::string* statement) const;

  // Empties the batch and keeps its buffers.
  void Clear();

 private:
  struct Row {
    uint64_t line;
    size_t begin;  // its values in text_
    size_t end;
  };

  size_t budget_;
  std::string text_;
  size_t prefixLength_ = 0;  // "INSERT IGNORE `t` VALUES "
  std::vector<Row> rows_;
};
