// A table sink that keeps every script in memory, in the order opened, with
// whether its table completed.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <wx/mstream.h>

#include "output/table_sink.h"

class MemorySink : public TableSink {
 public:
  struct Script {
    std::string path;
    std::string bytes;
    bool complete = false;
  };

  std::vector<Script> scripts;
  std::set<std::string> unopenable;  // paths whose script cannot be opened

  ScriptOutput* OpenScript(const std::string& path) override {
    if (unopenable.count(path)) return nullptr;
    scripts.push_back({path, "", false});
    stream_ = std::make_unique<wxMemoryOutputStream>();
    output_ = std::make_unique<ScriptOutput>(*stream_, ScriptOutput::Kind::kPlainFile);
    return output_.get();
  }

  bool CloseScript(bool complete) override {
    const bool flushed = output_->Flush();
    output_.reset();
    const size_t size = static_cast<size_t>(stream_->GetLength());
    std::string bytes(size, '\0');
    stream_->CopyTo(bytes.data(), size);
    scripts.back().bytes = bytes;
    scripts.back().complete = complete;
    return flushed;
  }

 private:
  std::unique_ptr<wxMemoryOutputStream> stream_;
  std::unique_ptr<ScriptOutput> output_;
};
