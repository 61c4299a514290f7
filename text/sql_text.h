// SQL text that the scripts and the queries share: quoted names, literal
// bodies, and the settings line every script starts with.
#pragma once

#include <string>

// The session settings every script starts with (the statement without its
// ";"): the character set it is written in, UTC for TIMESTAMP values, no
// foreign-key checks while rows arrive in any order, and backslash escapes
// on. It holds no backslash, so every sql_mode reads it the same. A restore
// sets it on its own sessions too.
extern const char kScriptSessionSettings[];

// True when text is a name that may go into a statement unquoted, as
// character set and collation names do: ASCII letters, digits and "_", at
// least one.
bool IsPlainName(const std::string& text);

// The name as a quoted identifier: backquotes around it, each backquote doubled.
std::string QuoteIdentifier(const std::string& name);

// The text as the body of a single-quoted SQL literal: quotes and backslashes doubled.
std::string EscapeStringLiteral(const std::string& text);

// The text as a single-quoted SQL literal: EscapeStringLiteral in quotes.
std::string QuoteStringLiteral(const std::string& text);
