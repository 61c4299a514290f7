#include "dump/table_backup.h"

#include "dump/entry_names.h"
#include "dump/row_export.h"
#include "dump/table_script.h"

bool BackupTable(DumpContext& context, const std::string& database, const std::string& table) {
  ScriptOutput* output = context.sink.OpenScript(TableScriptPath(database, table));
  if (!output) return false;
  const std::string tableReference =
      context.qualifyTables ? QuoteIdentifier(database) + "." + QuoteIdentifier(table) : QuoteIdentifier(table);
  const RowSelect select = WriteTableStructure(context, *output, database, table);
  const std::string query = ComposeRowSelect(tableReference, select.expression, context.limit);
  const bool exported = ExportTableRows(context, *output, query, tableReference, table, select);
  const bool closed = context.sink.CloseScript(exported);
  return exported && closed;
}
