// Secrets in memory: a password is overwritten as soon as it is no longer
// needed, so a core dump or a swapped-out page does not show it.
#pragma once

#include <string>

// Overwrites every byte of text (its whole buffer) and empties it.
void ForgetSecret(std::string* text);
