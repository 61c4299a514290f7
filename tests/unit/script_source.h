// A script source over bytes in memory that hands them out in chunks of a
// chosen size, so chunk boundaries fall everywhere; it can fail at the end.
#pragma once

#include <cstring>
#include <string>

#include "restore/script_source.h"

class StringScriptSource : public ScriptSource {
 public:
  explicit StringScriptSource(std::string bytes, size_t chunk = 1 << 20, std::string failure = "")
      : bytes_(std::move(bytes)), chunk_(chunk), failure_(std::move(failure)) {}

  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override {
    *got = 0;
    if (at_ == bytes_.size() && !failure_.empty()) {
      *reason = failure_;
      return false;
    }
    size_t n = bytes_.size() - at_;
    if (n > size) n = size;
    if (n > chunk_) n = chunk_;
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    *got = n;
    return true;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  std::string failure_;
  size_t at_ = 0;
};
