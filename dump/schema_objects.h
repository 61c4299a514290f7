// What a full-schema backup reads besides the rows: the objects of a
// database in the order their scripts are written, and the scripts of the
// objects that hold no rows (views, sequences, each database's routines
// and events), with the head and the trigger blocks that table scripts
// share. Called on the thread that owns the context's connection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dump/column_listing.h"
#include "dump/dump_context.h"
#include "output/script_output.h"

// What one script of a database holds.
enum class ObjectKind {
  kTable,     // a base table (of any engine, system-versioned too): structure and rows
  kView,
  kSequence,
  kRoutines,  // the database's functions, procedures, packages and events
};

// The kind the manifest gives an object's script.
ScriptKind ManifestKind(ObjectKind kind);

struct ListedObject {
  ListedObject() = default;
  ListedObject(std::string objectName, ObjectKind objectKind = ObjectKind::kTable)
      : name(std::move(objectName)), kind(objectKind) {}

  std::string name;  // empty for kRoutines
  ObjectKind kind = ObjectKind::kTable;
  // kTable: the engine, when it keeps the table's rows in other tables or
  // outside this server (MERGE, FEDERATED, ...); empty otherwise.
  std::string rowsElsewhere;
  // kTable: by the server's estimate it holds a few rows only, which are
  // read before the table is counted.
  bool fewRows = false;
  // kTable: its columns as its database's listing showed them; empty when
  // the table is to be listed alone at its turn.
  std::vector<ColumnInfo> columns;
};

// The entry of a database's routines and events: "<db>/%routines.sql". No
// table's entry can take it, since a "%" in a name is always encoded.
std::string RoutinesScriptPath(const std::string& database);

// The objects of the current database, database, as its scripts follow one
// another: tables (each with its rowsElsewhere) and sequences in listing
// order, then kRoutines when the database has any routine or event and the
// selection names no table, then
// the views, each after the views of this database it reads (listing order
// where that says nothing). False, after its messages, when the listing
// failed; what could be listed is still in *objects.
bool ListSchemaObjects(DumpContext& context, const std::string& database, std::vector<ListedObject>* objects);

// The database's own character set and collation, plain names; false, after
// its messages and with both empty, when they cannot be read.
bool ReadDatabaseCharacterSet(DumpContext& context, const std::string& database, std::string* characterSet,
                              std::string* collation);

// "CREATE DATABASE IF NOT EXISTS `db` CHARACTER SET cs COLLATE coll" from
// the server's own; false, after its messages, when it cannot be read.
bool ReadDatabaseStatement(DumpContext& context, const std::string& database, std::string* statement);

// The first three lines of a full-schema script: its session line, the
// database statement and the USE.
void WriteFullSchemaHead(ScriptOutput& output, const std::string& createDatabase, const std::string& database);

// The server's table statement for table as one line (see
// OneLineTableStatement); false, after its messages, when it cannot be read.
bool ReadTableStatement(DumpContext& context, const std::string& database, const std::string& table,
                        std::string* statement);

// The triggers of table, in the order they fire, each as a block that the
// stock client runs and that leaves the script's session as it was. False,
// after its messages, when one cannot be read.
bool WriteTableTriggers(DumpContext& context, ScriptOutput& output, const std::string& database,
                        const std::string& table);

// The script of a view, a sequence or the routines of database (object.name
// unused), opened at the context's sink, written and closed. True when it
// is complete.
bool BackupSchemaScript(DumpContext& context, const std::string& database, const ListedObject& object);
