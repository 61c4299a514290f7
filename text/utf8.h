// Which bytes are UTF-8: the one rule for every place that must tell valid
// text from other bytes (entry names, the manifest's names).
#pragma once

#include <cstddef>
#include <string>

// Length of the valid UTF-8 sequence starting at bytes[i] (i < size), or 0
// when none starts there: no overlong forms, surrogates or code points
// above U+10FFFF.
size_t Utf8SequenceLength(const std::string& bytes, size_t i);

// True when every byte is part of a valid UTF-8 sequence.
bool IsValidUtf8(const std::string& bytes);
