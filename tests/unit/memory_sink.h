// A table sink that keeps every script in memory, in the order opened, with
// whether its table completed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <wx/mstream.h>

#include "output/table_sink.h"

class MemorySink : public RunSink {
 public:
  struct Script {
    std::string path;
    std::string bytes;
    bool complete = false;
  };

  std::vector<Script> scripts;
  std::set<std::string> unopenable;  // paths whose script cannot be opened
  std::vector<int> lanes;            // of the scripts read ahead, in delivery order
  // Scripts read ahead: opened, delivered, and the most opened but not yet
  // delivered at any time. Opened on the reading threads.
  std::atomic<int> aheadOpened{0};
  std::atomic<int> aheadDelivered{0};
  std::atomic<int> mostUndelivered{0};
  std::chrono::milliseconds deliverDelay{0};  // how long each delivery takes
  uint64_t heldBytes = 0;  // what each script read ahead says it holds (0: its own size)

  // Scripts read ahead reach scripts only when delivered.
  std::unique_ptr<AheadSink> MakeAheadSink(RunReporter&, int lane) override;

  ScriptOutput* OpenScript(const std::string& path) override {
    if (unopenable.count(path)) return nullptr;
    scripts.push_back({path, "", false});
    stream_ = std::make_unique<wxMemoryOutputStream>();
    output_ = std::make_unique<ScriptOutput>(*stream_, ScriptOutput::Kind::kPlainFile);
    return output_.get();
  }

  bool CloseScript(bool complete) override {
    const bool flushed = output_->Flush();
    ManifestScript record = output_->Record(scripts.back().path);
    record.completed = complete;
    NotePlaced(std::move(record));
    output_.reset();
    const size_t size = static_cast<size_t>(stream_->GetLength());
    std::string bytes(size, '\0');
    stream_->CopyTo(bytes.data(), size);
    scripts.back().bytes = bytes;
    scripts.back().complete = complete;
    return flushed;
  }

  // The manifests written, by path.
  std::vector<std::pair<std::string, std::string>> manifests;
  bool WriteManifest(const std::string& path, const std::string& bytes) override {
    manifests.push_back({path, bytes});
    return true;
  }

 private:
  std::unique_ptr<wxMemoryOutputStream> stream_;
  std::unique_ptr<ScriptOutput> output_;
};

class MemoryAheadSink : public AheadSink {
 public:
  MemoryAheadSink(MemorySink& owner, int lane) : owner_(owner), lane_(lane) { staging_.unopenable = owner.unopenable; }
  ScriptOutput* OpenScript(const std::string& path) override {
    const int undelivered = ++owner_.aheadOpened - owner_.aheadDelivered;
    int most = owner_.mostUndelivered;
    while (undelivered > most && !owner_.mostUndelivered.compare_exchange_weak(most, undelivered)) {
    }
    return staging_.OpenScript(path);
  }
  bool CloseScript(bool complete) override { return staging_.CloseScript(complete); }
  void Deliver(RunReporter&) override {
    std::this_thread::sleep_for(owner_.deliverDelay);
    ++owner_.aheadDelivered;
    for (const MemorySink::Script& script : staging_.scripts) owner_.scripts.push_back(script);
    for (const ManifestScript& script : staging_.Placed()) owner_.NotePlaced(script);
    owner_.lanes.push_back(lane_);
  }
  uint64_t HeldBytes() const override {
    if (owner_.heldBytes) return owner_.heldBytes;
    return staging_.scripts.empty() ? 0 : staging_.scripts.back().bytes.size();
  }

 private:
  MemorySink& owner_;
  int lane_;
  MemorySink staging_;
};

inline std::unique_ptr<AheadSink> MemorySink::MakeAheadSink(RunReporter&, int lane) {
  return std::make_unique<MemoryAheadSink>(*this, lane);
}
