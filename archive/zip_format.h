// The zip format's record signatures and fixed sizes, and its little-endian
// fields, for the code that writes or follows records itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

constexpr uint32_t kLocalMagic = 0x04034b50;
constexpr uint32_t kDescriptorMagic = 0x08074b50;
constexpr uint32_t kCentralMagic = 0x02014b50;
constexpr uint32_t kZip64EndMagic = 0x06064b50;
constexpr uint32_t kZip64LocatorMagic = 0x07064b50;
constexpr uint32_t kEndMagic = 0x06054b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint32_t kEscape32 = 0xFFFFFFFF;  // the 32-bit field's value is in the Zip64 field
constexpr size_t kLocalFixed = 30;
constexpr size_t kCentralFixed = 46;

// The little-endian value of width bytes at p.
inline uint64_t Get(const char* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

}  // namespace zip
