// What a run covers: the databases and tables that -d and -t name, less what
// the --exclude patterns leave out. The same rules pick what a backup reads
// from the server and what a restore or verify reads from a backup.
#pragma once

#include <string>
#include <vector>

#include "select/name_pattern.h"

struct Selection {
  std::vector<std::string> databases;  // each once, in the order first given; empty: every database
  std::vector<std::string> tables;     // each once; empty: every table, in each database covered
  std::vector<NamePattern> excludes;   // each once, in the order first given
};

// Which names and patterns of a selection met something so far; filled as
// names are looked at, one thread at a time.
struct SelectionMarks {
  std::vector<bool> databasesFound;  // by index into Selection::databases
  std::vector<bool> tablesFound;     // by index into Selection::tables
  std::vector<bool> excludesUsed;    // by index into Selection::excludes

  // Adds what other met to these marks.
  void Merge(const SelectionMarks& other);
};

// Appends value to names unless it is there already.
void AddOnce(std::vector<std::string>* names, const std::string& value);

// The database a run's connection opens with: the one -d value, or empty
// when there is none or more than one.
std::string SingleDatabase(const Selection& selection);

// True when database is covered: -d names it (or there is no -d) and no
// DB pattern matches it. Marks the -d name and every pattern that matched.
bool CoversDatabase(const Selection& selection, const std::string& database, SelectionMarks* marks);

// True when table of a covered database is covered: -t names it (or there
// is no -t) and no DB.TABLE pattern matches it. Marks the -t name and every
// pattern that matched; a -t name counts as found also when a pattern then
// leaves the table out.
bool CoversTable(const Selection& selection, const std::string& database, const std::string& table,
                 SelectionMarks* marks);

// True when a covered database's routines and events are covered: they
// belong to no table, so any -t leaves them out.
bool CoversRoutines(const Selection& selection);

// The -d values that met no database, the -t values that met no table, and
// the texts of the patterns that matched nothing, each in the order given.
std::vector<std::string> DatabasesNotFound(const Selection& selection, const SelectionMarks& marks);
std::vector<std::string> TablesNotFound(const Selection& selection, const SelectionMarks& marks);
std::vector<std::string> ExcludesUnused(const Selection& selection, const SelectionMarks& marks);
