// Where the scripts of a run go, one table after another: entries of the
// run's archive, or staged files in the working directory.
#pragma once

#include <string>

#include "output/script_output.h"

// Chosen once per run. One script is open at a time; the thread that opened
// it writes it and closes it.
class TableSink {
 public:
  virtual ~TableSink() = default;

  // Opens the script at path ("<db>/<table>.sql" from encoded names). Null,
  // after its messages, when it cannot be opened; the table is then skipped.
  virtual ScriptOutput* OpenScript(const std::string& path) = 0;

  // Ends the open script; complete tells whether every line of the table was
  // written. False, after its messages, when the script could not be written.
  virtual bool CloseScript(bool complete) = 0;
};
