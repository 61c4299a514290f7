// The password asked on the controlling terminal, never on standard input
// (which a restore may read) and never echoed.
#pragma once

#include <string>

// Writes the prompt to the terminal, reads one line with echo off and puts
// the echo back (also when a signal ends the process meanwhile). True with
// the line's bytes in *password; false with *reason when the process has no
// controlling terminal ("no terminal") or it cannot be read.
bool AskPassword(std::string* password, std::string* reason);
