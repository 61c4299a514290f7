#include "dump/table_backup.h"

#include "dump/entry_names.h"
#include "dump/row_export.h"
#include "dump/schema_objects.h"
#include "dump/table_script.h"

bool BackupTable(DumpContext& context, const std::string& database, const ListedObject& object) {
  const std::string& table = object.name;
  ScriptOutput* output = context.sink.OpenScript(TableScriptPath(database, table));
  if (!output) return false;
  output->Describe(database, table, ScriptKind::kTable);
  const std::string tableReference =
      context.settings.useBaseName ? QuoteIdentifier(database) + "." + QuoteIdentifier(table) : QuoteIdentifier(table);
  const RowSelect select = WriteTableStructure(context, *output, database, table, object.columns);
  bool exported = false;
  if (select.form != RowForm::kRaw && !object.rowsElsewhere.empty()) {
    // Restoring such rows would insert them again through the table, into
    // tables that have them already, or fail on a table that takes none.
    context.reporter.Notice("Not written rows of table " + table + ": its engine " + object.rowsElsewhere +
                                " keeps them in other tables or outside this server",
                            "");
    exported = true;
  } else {
    const std::string query = ComposeRowSelect(tableReference, select.expression, context.settings.limit);
    exported = ExportTableRows(context, *output, query, tableReference, database, table, select, object.fewRows);
  }
  // After the rows, so that loading them fires none.
  if (exported && context.settings.fullSchema) exported = WriteTableTriggers(context, *output, database, table);
  // Releases the table's metadata lock, so an ALTER TABLE elsewhere need not
  // wait for the end of the run; the snapshot itself stays.
  context.connection.Execute(kTableRollback);
  const bool closed = context.sink.CloseScript(exported);
  return exported && closed;
}

bool BackupObject(DumpContext& context, const std::string& database, const ListedObject& object) {
  if (object.kind == ObjectKind::kTable) return BackupTable(context, database, object);
  const bool complete = BackupSchemaScript(context, database, object);
  context.connection.Execute(kTableRollback);
  return complete;
}
