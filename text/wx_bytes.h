// The only bridge between byte strings and wxString. Names, values and option
// texts are bytes; they become wxString only at a wx call and come back intact.
#pragma once

#include <string>

#include <wx/string.h>

// Maps each byte to the code point of the same value, so every byte survives.
wxString BytesToWx(const std::string& bytes);

// Inverse of BytesToWx: the exact bytes of a string it built.
std::string WxToBytes(const wxString& text);

// A wx text of any origin as UTF-8 bytes (for text the library made itself).
std::string WxToUtf8(const wxString& text);

// Writes every byte that is not part of valid UTF-8 as "%" and two upper-case
// hex digits; valid UTF-8 passes unchanged.
std::string EscapeInvalidUtf8(const std::string& bytes);

// UTF-8 bytes as a wxString of the characters they encode, for wx calls that
// encode text as UTF-8 themselves (zip entry names, the archive comment).
// Invalid bytes are first escaped as by EscapeInvalidUtf8.
wxString Utf8BytesToWx(const std::string& bytes);
