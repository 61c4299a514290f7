// Inflates one raw deflate stream (a zip entry's data) in pieces, for the
// readers of restore and verify: the compressed bytes as the caller has them
// in hand, the output into the caller's buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct inflate_state;

// Used by one thread at a time.
class RawInflater {
 public:
  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Drops the stream before; the next Inflate starts a new one.
  void Reset();

  enum class Status {
    kGoing,      // the output room ran out: call again for more
    kNeedInput,  // every byte offered is taken: more input must follow, or the stream is cut short
    kEnded,      // the last block is inflated and all of it handed out
    kDamaged,    // not valid deflate data: the reason says what was found
  };

  // Inflates from input (size bytes) into output (room bytes) and sets
  // *produced to the bytes written and *used to the input bytes that belong
  // to the stream and are not needed again. Input not counted as used must
  // be offered again at the front of the next call's input. After kEnded the
  // bytes of input past *used are not the stream's, and further calls give
  // kEnded with nothing; kDamaged sets *reason ("damaged deflate data (...)").
  Status Inflate(const char* input, size_t size, char* output, size_t room, size_t* used, size_t* produced,
                 std::string* reason);

 private:
  std::unique_ptr<inflate_state> state_;
  // Input bytes the library has loaded into its bit buffer without decoding
  // them yet: it takes up to eight bytes past the stream's end and never
  // gives them back, so they are counted as used only once decoded.
  size_t held_ = 0;
  bool ended_ = false;
};
