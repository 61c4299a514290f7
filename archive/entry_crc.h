// The CRC-32 of zip entries' bytes (the reflected IEEE polynomial of zip
// and gzip), for the readers of restore and verify.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of the bytes hashed into crc (0 for none) followed by data.
uint32_t ExtendCrc32(uint32_t crc, const char* data, size_t size);
