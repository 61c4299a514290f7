/*
 * Checks a script in one forward pass that stops at the first problem. Bytes go from the source
 * through a counter into a ScriptReader, which hands over one statement at a time. The loop wants
 * each statement terminated and on the line after the last one; DELIMITER lines need no more, the
 * others move a small state machine that knows which kinds may follow, and BackupStatementJudge
 * has its say on their text.
 */
#include "restore/script_shape.h"

#include "restore/backup_statement.h"
#include "restore/script_reader.h"

namespace {

// Passes the bytes through and counts them.
class CountingSource : public ScriptSource {
 public:
  CountingSource(ScriptSource& source, uint64_t* count) : source_(source), count_(count) {}

  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override {
    // *got is added on failure too, so a source has to set it even when it returns false.
    const bool ok = source_.Read(buffer, size, got, reason);
    *count_ += *got;
    return ok;
  }

 private:
  ScriptSource& source_;
  uint64_t* count_;
};

bool Problem(uint64_t line, const std::string& what, ScriptShape* shape) {
  shape->problem = "line " + std::to_string(line) + ": " + what;
  return false;
}

}  // namespace

bool CheckScriptShape(ScriptSource& source, ScriptShape* shape, const std::string& intoDatabase) {
  *shape = ScriptShape();
  // Counting straight into *shape keeps bytes up to date at whichever return ends the check.
  CountingSource counting(source, &shape->bytes);
  // Verify holds a statement no longer than any server takes, and of a
  // long one only the head its shape is judged by.
  ScriptReader reader(counting, {kLongestStatement, ", the most any server's max_allowed_packet takes", kJudgedHeadBytes});
  BackupStatementJudge judge(intoDatabase);
  // What the next statement may be. After the head a table script has its
  // rows and then other statements (triggers); a script without a table
  // (a view, a sequence, routines) has other statements only.
  enum class Expect { kSetOrDatabase, kUse, kCreateTable, kInsert, kAfterRows, kNoTable } expect = Expect::kSetOrDatabase;
  Statement statement;
  uint64_t previousEnd = 0;
  for (;;) {
    bool atEnd = false;
    if (!reader.Next(&statement, &atEnd, &shape->problem)) return false;
    if (atEnd) break;
    if (!statement.terminated) {
      if (reader.delimiter() != ";") {
        return Problem(statement.line, "the script ends inside a DELIMITER block (cut short?)", shape);
      }
      return Problem(statement.line, "the last statement has no ';' (cut short?)", shape);
    }
    if (statement.line != previousEnd + 1) {
      // A statement no backup writes is named as the restore names it: that
      // it is there matters more than where it stands.
      if (!judge.Judge(statement, &shape->problem)) return false;
      if (statement.line == previousEnd) return Problem(statement.line, "two statements on one line", shape);
      return Problem(previousEnd + 1, "an empty line", shape);
    }
    // Set before DELIMITER lines are passed over, so they take their place in the line sequence.
    previousEnd = statement.endLine;
    const Statement::Kind kind = statement.kind;
    if (kind == Statement::Kind::kDelimiter) continue;

    switch (expect) {
      case Expect::kSetOrDatabase:
        if (kind == Statement::Kind::kSetNames && statement.line == 1) {
          if (!judge.Judge(statement, &shape->problem)) return false;
          continue;
        }
        if (kind != Statement::Kind::kCreateDatabase) {
          return Problem(statement.line, "expected CREATE DATABASE IF NOT EXISTS", shape);
        }
        shape->database = statement.name;
        expect = Expect::kUse;
        break;
      case Expect::kUse:
        if (kind != Statement::Kind::kUse || statement.name != shape->database) {
          return Problem(statement.line, "expected USE of the database created", shape);
        }
        expect = Expect::kCreateTable;
        break;
      case Expect::kCreateTable:
        if (kind == Statement::Kind::kCreateTable) {
          shape->table = statement.name;
          expect = Expect::kInsert;
        } else if (kind == Statement::Kind::kInsert) {
          return Problem(statement.line, "expected CREATE TABLE IF NOT EXISTS", shape);
        } else {
          // This statement already counts as the one such a script needs; inserts are refused from
          // here on.
          expect = Expect::kNoTable;
        }
        break;
      case Expect::kInsert:
        if (kind == Statement::Kind::kInsert) {
          if (statement.name != shape->table) {
            return Problem(statement.line, "expected an insert into the table created", shape);
          }
          ++shape->rows;
        } else {
          expect = Expect::kAfterRows;
        }
        break;
      case Expect::kAfterRows:
        if (kind == Statement::Kind::kInsert) {
          return Problem(statement.line, "an insert after the statements that follow the rows", shape);
        }
        break;
      case Expect::kNoTable:
        if (kind == Statement::Kind::kInsert) {
          return Problem(statement.line, "an insert in a script that creates no table", shape);
        }
        break;
    }
    // Comes after the order check, so a misplaced statement is reported as misplaced and not with
    // the judge's reason.
    if (!judge.Judge(statement, &shape->problem)) return false;
  }
  if (reader.delimiter() != ";") {
    return Problem(previousEnd + 1, "the script ends inside a DELIMITER block (cut short?)", shape);
  }
  if (expect < Expect::kInsert) {
    static const char* const kMissing[] = {"CREATE DATABASE IF NOT EXISTS", "USE", "CREATE TABLE IF NOT EXISTS"};
    return Problem(previousEnd + 1, std::string("the script ends before its ") + kMissing[static_cast<int>(expect)],
                   shape);
  }
  return judge.Finish(&shape->problem);
}
