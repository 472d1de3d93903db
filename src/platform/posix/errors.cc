#include "platform/errors.h"

#include <string.h>

const char* error_text(int error, char* text, std::size_t capacity) {
  // The GNU strerror_r: it may return a text of its own rather than fill |text|.
  const char* words = strerror_r(error, text, capacity);
  if (words != text) {
    const std::size_t n = strnlen(words, capacity - 1);
    memmove(text, words, n);
    text[n] = '\0';
  }
  return text;
}
