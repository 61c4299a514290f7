/*
 * Wraps ISA-L's inflate so that raw deflate data can be fed in pieces, carrying from call to call
 * the count of bytes the library has loaded but not yet decoded.
 */
#include "archive/raw_inflater.h"

#include <algorithm>
#include <cstdint>

#include <isa-l/igzip_lib.h>

namespace {

// The library counts input and output in 32 bits, so a larger buffer is worked off over several
// calls.
constexpr size_t kMaxPiece = UINT32_MAX;

std::string DamageText(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "inflate error " + std::to_string(rc);
  }
}

}  // namespace

RawInflater::RawInflater() : state_(std::make_unique<inflate_state>()) { Reset(); }

RawInflater::~RawInflater() = default;

void RawInflater::Reset() {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_DEFLATE;
  held_ = 0;
  ended_ = false;
}

RawInflater::Status RawInflater::Inflate(const char* input, size_t size, char* output, size_t room, size_t* used,
                                         size_t* produced, std::string* reason) {
  *used = 0;
  *produced = 0;
  if (ended_) return Status::kEnded;
  inflate_state& s = *state_;
  // The held bytes are in the bit buffer already; only what follows them is new.
  const size_t fresh = std::min(size - std::min(held_, size), kMaxPiece);
  const size_t space = std::min(room, kMaxPiece);
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input + held_));
  s.avail_in = static_cast<uint32_t>(fresh);
  s.next_out = reinterpret_cast<uint8_t*>(output);
  s.avail_out = static_cast<uint32_t>(space);
  const int rc = isal_inflate(&s);
  *produced = space - s.avail_out;
  // Only whole undecoded bytes are held back: with 100 fresh bytes loaded, none held before and 19
  // bits left, 2 bytes stay held and *used is 98.
  const size_t nowHeld = s.read_in_length > 0 ? static_cast<size_t>(s.read_in_length) / 8 : 0;
  *used = held_ + (fresh - s.avail_in) - nowHeld;
  held_ = nowHeld;
  if (rc < 0) {
    *reason = "damaged deflate data (" + DamageText(rc) + ")";
    return Status::kDamaged;
  }
  if (s.block_state == ISAL_BLOCK_FINISH) {
    ended_ = true;
    return Status::kEnded;
  }
  // With the output room full the answer is kGoing even when the input is used up, since output
  // may still be pending in the library.
  return s.avail_in == 0 && s.avail_out > 0 ? Status::kNeedInput : Status::kGoing;
}
