// The size and SHA-256 of a script's bytes, taken as they are written, so a
// manifest can show later that the script is still the one the backup wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

// Used by one thread at a time.
class ScriptDigest {
 public:
  ScriptDigest();
  ~ScriptDigest();
  ScriptDigest(const ScriptDigest&) = delete;
  ScriptDigest& operator=(const ScriptDigest&) = delete;

  // Adds the next bytes. Throws std::bad_alloc when libcrypto cannot go on,
  // as running out of memory does elsewhere.
  void Add(const char* bytes, size_t length);

  uint64_t bytes() const { return bytes_; }
  // The SHA-256 of every byte added so far, as 64 lower-case hex digits;
  // more bytes may be added after it.
  std::string Sha256Hex() const;

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  uint64_t bytes_ = 0;
};
