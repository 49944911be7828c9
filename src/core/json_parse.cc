/*
 * Scans raw text once, counting open brackets outside string literals, so that nesting is known
 * before a recursive parser runs.
 */
#include "core/json_parse.h"

namespace keelbox::core {

bool JsonDepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_text = false;
  bool escaped = false;
  for (char c : text) {
    if (in_text) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_text = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closer cannot take the depth below zero: "]][" still reaches depth 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace keelbox::core
