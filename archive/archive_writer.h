// The run's zip archive: staged beside its path, with its comment and the
// optional attachment first, one entry per table, and moved into place only
// when it is complete.
#pragma once

#include <memory>
#include <string>

#include <wx/zipstrm.h>

#include "output/fd_output_stream.h"
#include "output/staged_file.h"

struct ArchiveOptions {
  std::string path;
  int compressionLevel = 9;
  std::string comment;
  std::string attachmentPath;  // empty: no attachment
  int threads = 1;             // 1: zlib's own single stream; more: parallel blocks
};

class ArchiveWriter {
 public:
  ArchiveWriter() = default;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();

  // Creates the staged file and the zip stream and adds the attachment.
  // False, with its messages, when the file cannot be created.
  bool Open(const ArchiveOptions& options);

  // Opens the next entry (closing the one before) stamped with the current
  // time. False once the archive cannot be written; the failure is reported once.
  bool OpenEntry(const std::string& name);

  // The stream of the open entry.
  wxOutputStream& EntryStream() { return *zip_; }

  // Completes the archive and moves it onto its path, or keeps it beside as
  // ".partial" when the run met an error or added no table and a file is
  // already there. A write failure removes it, with its messages.
  void Close(bool runMetError);

 private:
  void AddAttachment(const std::string& path);
  void ReportWriteFailure(const std::string& reason);

  std::string path_;
  StagedFile file_;
  std::unique_ptr<FdOutputStream> fileStream_;
  std::unique_ptr<wxZipOutputStream> zip_;
  bool tableAdded_ = false;
  bool failed_ = false;
};

// The attachment's lines: split at LF, CR LF or a lone CR, each ended by CR LF.
std::string AttachmentEntryBytes(const std::string& content);

// The attachment's entry name: the path with "." , ".." and empty parts
// dropped, so nothing extracts outside the target folder.
std::string AttachmentEntryName(const std::string& path);

// Opens the archive for options; null, after its messages, when it cannot be created.
std::unique_ptr<ArchiveWriter> OpenArchive(const ArchiveOptions& options);

// Completes and places the archive (see ArchiveWriter::Close).
void CloseArchive(std::unique_ptr<ArchiveWriter> archive, bool runMetError);
