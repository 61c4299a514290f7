/*
 * Checks how the text of an options file is read into groups of keys and values, and which group
 * answers a lookup. ParseDefaultsText() fills a DefaultsFile or returns false with a reason that
 * names the line, and Lookup() turns the answer of Find() into one string to compare.
 */
#include "app/defaults_file.h"

#include <gtest/gtest.h>

namespace {

// The value the file gives key, "<none>" without a value, "<absent>" when
// neither group has it.
std::string Lookup(const DefaultsFile& file, const std::string& key) {
  // Three outcomes are kept apart: a null pointer for an unknown key, an empty optional for a key
  // without "=", and an empty string for "k =".
  const std::optional<std::string>* entry = file.Find(key);
  if (!entry) return "<absent>";
  return *entry ? **entry : "<none>";
}

TEST(DefaultsFileTest, ReadsValuesAsTheStockClientDoes) {
  struct Case {
    std::string line;
    std::string expected;  // the value of key "k"
  };
  // A "#" outside quotes starts a comment even without a space before it, so "v#w" gives "v".
  // Quotes are removed only as a matching pair. "\s" stands for a space, while an unknown escape
  // such as "\x" and a lone backslash at the end stay as written.
  const Case cases[] = {
      {"k=v", "v"},
      {"  k  =  v w  ", "v w"},
      {"k = v # a comment", "v"},
      {"k = v#w", "v"},
      {"k = \"v # w\"", "v # w"},
      {"k = 'v \"#\" w'   # comment", "v \"#\" w"},
      {"k = \"v \\\" # w\"", "v \" # w"},
      {"k = \"unclosed", "\"unclosed"},
      {"k = \"'", "\"'"},
      {"k = \"\"", ""},
      {"k =", ""},
      {"k", "<none>"},
      {"k=a\\nb\\tc\\rd\\be\\sf\\\\g\\\"h\\'i", "a\nb\tc\rd\be f\\g\"h'i"},
      {"k=a\\xb", "a\\xb"},
      {"k=ends\\", "ends\\"},
      {"k=\xff\xfe bytes", "\xff\xfe bytes"},
      {"k=v\r", "v"},
  };
  for (const Case& c : cases) {
    DefaultsFile file;
    std::string reason;
    ASSERT_TRUE(ParseDefaultsText("[client]\n" + c.line + "\n", &file, &reason)) << c.line << ": " << reason;
    EXPECT_EQ(Lookup(file, "k"), c.expected) << c.line;
  }
}

// [quorlin] comes before [client] here and still wins. A space before the "]" is ignored, but one
// after the "[" makes "[ client ]" a different group, so host is not found. The key ssl_ca is
// found as ssl-ca.
TEST(DefaultsFileTest, TheOwnGroupWinsWhereverItStandsAndTheLastValueInAGroup) {
  DefaultsFile file;
  std::string reason;
  ASSERT_TRUE(ParseDefaultsText("; options\n[quorlin]\nuser = own\n[mysqld]\nuser=server\nport=1\n"
                                "[client]\nuser=shared\nport = 3307\nport=3308\nssl_ca=/ca.pem\n"
                                "[client-server]\nsocket=/elsewhere\n[quorlin ]\nsocket=/own.sock\n[ client ]\nhost=other\n",
                                &file, &reason))
      << reason;
  EXPECT_EQ(Lookup(file, "user"), "own");
  EXPECT_EQ(Lookup(file, "port"), "3308");
  EXPECT_EQ(Lookup(file, "ssl-ca"), "/ca.pem");
  EXPECT_EQ(Lookup(file, "socket"), "/own.sock");
  EXPECT_EQ(Lookup(file, "password"), "<absent>");
  EXPECT_EQ(Lookup(file, "host"), "<absent>");
}

// Blank lines and comments count towards the line number, and an include directive is refused even
// inside a group that is otherwise ignored.
TEST(DefaultsFileTest, RefusesWhatItCannotRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"user=x\n[client]\n", "line 1: a setting before any group"},
      {"\n# c\n[client\n", "line 3: a group name without ']'"},
      {"[client]\n!include /etc/other.cnf\n", "line 2: directives such as !include are not read"},
      {"[other]\n!includedir /etc/mysql/conf.d\n", "line 2: directives such as !include are not read"},
      {"[client]\n = v\n", "line 2: a value without a key"},
  };
  for (const auto& c : cases) {
    DefaultsFile file;
    // Set beforehand to show that a refused text does not wipe what the caller's file already
    // held.
    file.client["kept"] = "yes";
    std::string reason;
    EXPECT_FALSE(ParseDefaultsText(c.first, &file, &reason)) << c.first;
    EXPECT_EQ(reason, c.second) << c.first;
    EXPECT_EQ(Lookup(file, "kept"), "yes");
  }
}

}  // namespace
