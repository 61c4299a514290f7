#include "dump/row_lines.h"

#include <cstdlib>

uint64_t CappedRowTotal(uint64_t count, const std::string& limit) {
  if (limit.empty()) return count;
  const unsigned long long cap = std::strtoull(limit.c_str(), nullptr, 10);
  return count < cap ? count : cap;
}

namespace {

const char kProgressClear[] = "\t\t\t\t\t\t\t\t\r";

// The fields one after another, as they came.
void WriteRawRow(const ResultRow& row, ScriptOutput& output) {
  for (unsigned i = 0; i < row.count; ++i) output.WriteField(row.fields[i], row.fields[i] ? row.lengths[i] : 0);
  output.EndLine();
}

// One insert statement on one line. The server's string functions give NULL,
// with only a warning, when a rendered value would exceed
// max_allowed_packet: that row is reported and left out.
// False when the row was left out.
bool WriteComposedRow(const ResultRow& row, size_t openingLength, const std::string& table, uint64_t rowNumber,
                      ScriptOutput& output, RunReporter& reporter) {
  for (unsigned i = 0; i < row.count; ++i) {
    if (row.fields[i]) continue;
    const std::string number = std::to_string(rowNumber);
    reporter.Fail("Not render row " + number + " of table " + table + ", value longer than max_allowed_packet",
                  "ERROR ROW: table=" + table + ", row=" + number);
    return false;
  }
  // The opening literal was composed by the tool: a line break in the table's
  // name stays raw inside its quotes.
  const size_t opening = openingLength < row.lengths[0] ? openingLength : row.lengths[0];
  output.WriteField(row.fields[0], opening);
  output.WriteFieldOnOneLine(row.fields[0] + opening, row.lengths[0] - opening);
  for (unsigned i = 1; i < row.count; ++i) output.WriteFieldOnOneLine(row.fields[i], row.lengths[i]);
  output.EndLine();
  return true;
}

// One insert statement on one line from the columns' own values, in exactly
// the bytes the server's composition would have.
void WriteClientQuotedRow(const ResultRow& row, const std::string& opening, ScriptOutput& output) {
  output.WriteField(opening.data(), opening.size());
  for (unsigned i = 0; i < row.count; ++i) {
    if (i > 0) output.WriteField(",", 1);
    if (row.fields[i]) output.WriteQuotedField(row.fields[i], row.lengths[i]);
    else output.WriteField("NULL", 4);
  }
  output.WriteField(");", 2);
  output.EndLine();
}

}  // namespace

bool WriteRows(QueryResult& result, const RowSelect& select, const std::string& table, uint64_t firstRow,
               uint64_t total, ScriptOutput& output, RunReporter& reporter) {
  uint64_t row = firstRow;  // the table's rows before the current one
  uint64_t leftOut = 0;
  ResultRow fields;
  while (result.Next(&fields)) {
    switch (select.form) {
      case RowForm::kComposed:
        if (!WriteComposedRow(fields, select.opening.size(), table, row + 1, output, reporter)) ++leftOut;
        break;
      case RowForm::kClientQuoted: WriteClientQuotedRow(fields, select.opening, output); break;
      case RowForm::kRaw: WriteRawRow(fields, output); break;
    }
    if (row != 0 && row % 1000 == 0) reporter.RowProgress(row, total);
    ++row;
  }
  output.AddRows(row - firstRow - leftOut);
  return leftOut == 0;
}

void EndProgress(RunReporter& reporter) { reporter.Progress(kProgressClear); }
