#include "text/secret_text.h"

#include <cstring>

void ForgetSecret(std::string* text) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile char* bytes = &(*text)[0];
  for (size_t i = 0; i < text->capacity(); ++i) bytes[i] = 0;
  text->clear();
}
