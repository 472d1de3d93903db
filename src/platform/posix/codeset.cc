/*
 * Picks one locale name, then compares the span after its dot, uncopied, with two spellings of
 * UTF-8.
 */
#include "platform/posix/codeset.h"

#include <string.h>
#include <strings.h>

#include <initializer_list>

bool utf8_codeset(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* name = nullptr;
  for (const char* value : {lc_all, lc_ctype, lang}) {
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  if (name == nullptr) return false;  // the C locale
  const char* dot = strchr(name, '.');
  // LC_ALL=C ends here, even when LANG is en_US.UTF-8.
  if (dot == nullptr) return false;
  const char* codeset = dot + 1;
  const char* at = strchr(codeset, '@');
  const size_t length = at != nullptr ? static_cast<size_t>(at - codeset) : strlen(codeset);
  // Without the length test a longer name such as UTF-80 would match on its first 5 characters.
  return (length == 5 && strncasecmp(codeset, "UTF-8", 5) == 0) ||
         (length == 4 && strncasecmp(codeset, "utf8", 4) == 0);
}
