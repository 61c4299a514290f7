// An option file in the stock client's format, read only when the user names
// it: the values of its [client] and [quorlin] groups, for the connection and
// for any other part of the tool that keeps its settings there.
#pragma once

#include <map>
#include <optional>
#include <string>

// One group's values by key, dashes and underscores in keys read alike (the
// key is stored with dashes). A key given without "=" has no value; a key
// given twice keeps its last value.
using DefaultsGroup = std::map<std::string, std::optional<std::string>>;

// The values may hold a password: they are overwritten when the object goes.
struct DefaultsFile {
  DefaultsFile() = default;
  DefaultsFile(const DefaultsFile&) = delete;
  DefaultsFile& operator=(const DefaultsFile&) = delete;
  ~DefaultsFile();

  DefaultsGroup client;
  DefaultsGroup quorlin;

  // The [quorlin] entry for key when there is one, else the [client] entry,
  // wherever each stands in the file; null when neither group has the key.
  const std::optional<std::string>* Find(const std::string& key) const;
};

// Reads path: it must be a regular file owned by this process's user that
// group and others can neither read nor write. False with *reason (the
// system's text or what is wrong with the file or which line cannot be read)
// when it cannot be used; *file is then untouched. Other groups are skipped;
// "!include" lines are refused, since an included file would escape the
// owner check.
bool ReadDefaultsFile(const std::string& path, DefaultsFile* file, std::string* reason);

// The groups of text, an option file's whole content. False with *reason
// naming the line that cannot be read.
bool ParseDefaultsText(const std::string& text, DefaultsFile* file, std::string* reason);
