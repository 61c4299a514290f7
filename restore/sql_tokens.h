// The tokens of a statement's text as the server reads them, for judging
// its shape: words, quoted strings and names, single punctuation bytes;
// white space and comments between them skipped.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "restore/statement.h"

namespace sql_tokens {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline bool IsWordByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace sql_tokens

// The tokens of a statement's text as the server reads them: words, quoted
// strings and names, single punctuation bytes; white space and comments
// between them skipped.
class Tokens {
 public:
  enum class Type { kEnd, kWord, kQuoted, kPunct };
  struct Token {
    Type type = Type::kEnd;
    size_t begin = 0;
    size_t end = 0;
  };

  // Borrows text and rules.
  Tokens(const std::string& text, size_t at, const QuoteRules& rules) : text_(text), at_(at), rules_(rules) {}

  Token Next() {
    SkipSpaceAndComments();
    Token token;
    token.begin = at_;
    if (at_ >= text_.size()) return token;
    const char c = text_[at_];
    if (c == '\'' || c == '"' || c == '`') {
      token.type = Type::kQuoted;
      at_ = QuoteEnd(at_);
    } else if (sql_tokens::IsWordByte(c)) {
      token.type = Type::kWord;
      while (at_ < text_.size() && sql_tokens::IsWordByte(text_[at_])) ++at_;
    } else {
      token.type = Type::kPunct;
      ++at_;
    }
    token.end = at_;
    return token;
  }

  // Whether token is the word (upper case), in any case.
  bool IsWord(const Token& token, const char* word) const {
    const size_t n = std::strlen(word);
    if (token.type != Type::kWord || token.end - token.begin != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (sql_tokens::Upper(text_[token.begin + i]) != word[i]) return false;
    }
    return true;
  }

  bool IsPunct(const Token& token, char c) const {
    return token.type == Type::kPunct && text_[token.begin] == c;
  }

  size_t at() const { return at_; }
  // Goes on from offset at (one that at() gave).
  void SkipTo(size_t at) { at_ = at; }

 private:
  // The offset after the quote that opens at begin, or the text's end.
  size_t QuoteEnd(size_t begin) const {
    const char quote = text_[begin];
    const bool escapes = rules_.BackslashEscapes(quote);
    for (size_t i = begin + 1; i < text_.size(); ++i) {
      if (escapes && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        // A doubled quote stands for one and goes on.
        if (i + 1 < text_.size() && text_[i + 1] == quote) {
          ++i;
          continue;
        }
        return i + 1;
      }
    }
    return text_.size();
  }

  void SkipSpaceAndComments() {
    for (;;) {
      while (at_ < text_.size() && sql_tokens::IsBlank(text_[at_])) ++at_;
      if (at_ >= text_.size()) return;
      const char c = text_[at_];
      const bool dashes = c == '-' && at_ + 1 < text_.size() && text_[at_ + 1] == '-' &&
                          (at_ + 2 == text_.size() || sql_tokens::IsBlank(text_[at_ + 2]));
      if (c == '#' || dashes) {
        const size_t end = text_.find('\n', at_);
        at_ = end == std::string::npos ? text_.size() : end + 1;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
        const size_t end = text_.find("*/", at_ + 2);
        at_ = end == std::string::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  const std::string& text_;
  size_t at_;
  const QuoteRules& rules_;
};

