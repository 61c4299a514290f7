// Where a script's bytes come from, pulled in chunks: a zip entry or a plain
// file. The script reader is written against this interface alone.
#pragma once

#include <cstddef>
#include <string>

#include "archive/zip_reader.h"

class ScriptSource {
 public:
  virtual ~ScriptSource() = default;

  // Puts the next bytes (at most size) into buffer and sets *got; *got is 0
  // only at the end. False, with the reason, when the bytes cannot be read
  // (for an entry also a CRC or size mismatch at its end).
  virtual bool Read(char* buffer, size_t size, size_t* got, std::string* reason) = 0;
};

// A script in a plain file (file mode: DATABASE/TABLE.sql).
class FileScriptSource : public ScriptSource {
 public:
  FileScriptSource() = default;
  FileScriptSource(const FileScriptSource&) = delete;
  FileScriptSource& operator=(const FileScriptSource&) = delete;
  ~FileScriptSource() override;

  // Opens path for reading; false, with the system's reason, when it cannot.
  bool Open(const std::string& path, std::string* reason);

  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override;

 private:
  int fd_ = -1;
  std::string path_;
};

// The archive's readers start a reason about an entry with "entry 'NAME': ";
// this drops that from *reason, for a message that names the entry first.
void DropEntryName(const std::string& name, std::string* reason);

// A script that is an entry of an archive; the ZipReader must outlive it.
// Its reasons leave out the entry's name: a script's messages start with it.
class ZipEntryScriptSource : public ScriptSource {
 public:
  // Starts at the entry's first byte; false, with the reason, as ZipEntryReader::Open.
  bool Open(const ZipReader& zip, const ZipEntryInfo& entry, std::string* reason);

  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override;

 private:
  ZipEntryReader reader_;
  std::string name_;
};
