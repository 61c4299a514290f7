#include "archive/entry_crc.h"

#include <isa-l/crc.h>

uint32_t ExtendCrc32(uint32_t crc, const char* data, size_t size) {
  // The folding code (PCLMULQDQ) runs at some four times zlib's speed, which
  // a restore pays on every byte of every script, twice.
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data), size);
}
