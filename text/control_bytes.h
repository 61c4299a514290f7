// Outside text (names from the server, server messages, option values) on
// the console and in log lines: control bytes made visible, never obeyed.
#pragma once

#include <string>

// True for the bytes 0x00-0x08, 0x0A-0x1F and 0x7F: every control byte but the tab.
inline bool IsControlByte(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7F; }

// The text with each control byte written as "\x" and two lower-case hex
// digits, so it can neither start a line of its own nor steer a terminal.
std::string EscapeControlBytes(const std::string& text);
