// A temporary file without a name: nothing of it is left on disk however the
// process ends.
#pragma once

#include <string>

// A file open for reading and writing in directory (empty: the working
// directory), mode 0600, that no path names; its space goes with the last
// descriptor. -1, with the system's reason, when it cannot be made.
int CreateSpoolFile(const std::string& directory, std::string* reason);
