// An archive sink in memory for the one-pass tests, and bytes that do not
// compress, so that entries keep their size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output/archive_sink.h"

// Takes bytes until it holds refuseAfter of them, then refuses with EPIPE's text.
class MemoryArchiveSink : public ArchiveSink {
 public:
  explicit MemoryArchiveSink(size_t refuseAfter = SIZE_MAX) : refuseAfter_(refuseAfter) {}
  bool Write(const char* data, size_t size) override {
    if (bytes.size() + size > refuseAfter_) {
      reason_ = "Broken pipe";
      return false;
    }
    bytes.append(data, size);
    return true;
  }
  bool Finish(Ending ending) override {
    endings.push_back(ending);
    return true;
  }
  const std::string& FailureReason() const override { return reason_; }

  std::string bytes;
  std::vector<Ending> endings;

 private:
  size_t refuseAfter_;
  std::string reason_;
};

inline std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}
