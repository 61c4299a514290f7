/*
 * Builds one multi-row insert in a single string: the first row brings the prefix, later ones add
 * a comma and their values, and recorded offsets let a row be cut out again.
 */
#include "restore/batcher.h"

bool InsertBatcher::Add(const Statement& insert) {
  const size_t prefixLength = insert.valuesOffset;
  const size_t valuesLength = insert.text.size() - prefixLength;
  if (!rows_.empty()) {
    // The same prefix bytes mean the same table, quoted the same way.
    if (prefixLength != prefixLength_ || insert.text.compare(0, prefixLength, text_, 0, prefixLength_) != 0) {
      return false;
    }
    // The 1 is the comma: with a budget of 100 and 60 bytes held, 39 more fit, 40 do not.
    if (text_.size() + 1 + valuesLength > budget_) return false;
    text_ += ',';
  } else {
    text_.assign(insert.text, 0, prefixLength);
    prefixLength_ = prefixLength;
  }
  const size_t begin = text_.size();
  text_.append(insert.text, prefixLength, valuesLength);
  rows_.push_back(Row{insert.line, begin, text_.size()});
  return true;
}

void InsertBatcher::RowStatement(size_t i, std::string* statement) const {
  statement->assign(text_, 0, prefixLength_);
  statement->append(text_, rows_[i].begin, rows_[i].end - rows_[i].begin);
}

void InsertBatcher::Clear() {
  text_.clear();
  rows_.clear();
  prefixLength_ = 0;
}
