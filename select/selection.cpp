/*
 * Decides whether a database or table is covered, first by exact name and then by exclude pattern,
 * and notes in the caller's SelectionMarks, by list index, what met something. The Covers calls
 * fill the marks, Merge joins marks gathered apart, and the NotFound and Unused calls turn the
 * indexes left unmarked back into the names or texts given. Those reports are therefore right only
 * once all names have been looked at, and only with a Selection whose lists kept their order.
 */
#include "select/selection.h"

#include <algorithm>

namespace {

// Marks grow on demand, so a vector may be shorter than the list it indexes: marking 2 in an empty
// one gives false, false, true.
void Mark(std::vector<bool>* marks, size_t index) {
  if (marks->size() <= index) marks->resize(index + 1);
  (*marks)[index] = true;
}

// An index past the end counts as unmarked, so marks that nothing was added to need no sizing
// first.
bool Marked(const std::vector<bool>& marks, size_t index) { return index < marks.size() && marks[index]; }

// True when names is empty or holds name, which is then marked.
bool NamedOrAll(const std::vector<std::string>& names, const std::string& name, std::vector<bool>* marks) {
  // With no names given there is no index to mark, and the NotFound list stays empty too.
  if (names.empty()) return true;
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return false;
  Mark(marks, static_cast<size_t>(found - names.begin()));
  return true;
}

template <typename Matches>
bool Excluded(const Selection& selection, SelectionMarks* marks, Matches matches) {
  bool excluded = false;
  // Goes on after the first match: with "shop" and "s*" both matching shop, stopping early would
  // leave "s*" reported as unused.
  for (size_t i = 0; i < selection.excludes.size(); ++i) {
    if (!matches(selection.excludes[i])) continue;
    Mark(&marks->excludesUsed, i);
    excluded = true;
  }
  return excluded;
}

std::vector<std::string> Unmarked(const std::vector<std::string>& names, const std::vector<bool>& marks) {
  std::vector<std::string> unmarked;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!Marked(marks, i)) unmarked.push_back(names[i]);
  }
  return unmarked;
}

// Only true marks are carried over, so a merge never clears one and the two vectors may differ in
// length.
void MergeMarks(std::vector<bool>* into, const std::vector<bool>& from) {
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i]) Mark(into, i);
  }
}

}  // namespace

void SelectionMarks::Merge(const SelectionMarks& other) {
  MergeMarks(&databasesFound, other.databasesFound);
  MergeMarks(&tablesFound, other.tablesFound);
  MergeMarks(&excludesUsed, other.excludesUsed);
}

void AddOnce(std::vector<std::string>* names, const std::string& value) {
  if (std::find(names->begin(), names->end(), value) == names->end()) names->push_back(value);
}

std::string SingleDatabase(const Selection& selection) {
  return selection.databases.size() == 1 ? selection.databases[0] : std::string();
}

bool CoversDatabase(const Selection& selection, const std::string& database, SelectionMarks* marks) {
  // The names come first, so a pattern that matches only databases outside the -d list is never
  // marked and shows up as unused.
  if (!NamedOrAll(selection.databases, database, &marks->databasesFound)) return false;
  return !Excluded(selection, marks, [&](const NamePattern& pattern) { return MatchesDatabase(pattern, database); });
}

bool CoversTable(const Selection& selection, const std::string& database, const std::string& table,
                 SelectionMarks* marks) {
  if (!NamedOrAll(selection.tables, table, &marks->tablesFound)) return false;
  return !Excluded(selection, marks,
                   [&](const NamePattern& pattern) { return MatchesTable(pattern, database, table); });
}

bool CoversRoutines(const Selection& selection) { return selection.tables.empty(); }

std::vector<std::string> DatabasesNotFound(const Selection& selection, const SelectionMarks& marks) {
  return Unmarked(selection.databases, marks.databasesFound);
}

std::vector<std::string> TablesNotFound(const Selection& selection, const SelectionMarks& marks) {
  return Unmarked(selection.tables, marks.tablesFound);
}

std::vector<std::string> ExcludesUnused(const Selection& selection, const SelectionMarks& marks) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < selection.excludes.size(); ++i) {
    if (!Marked(marks.excludesUsed, i)) texts.push_back(selection.excludes[i].text);
  }
  return texts;
}
