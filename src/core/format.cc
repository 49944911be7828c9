/*
 * Renders type-erased arguments as text after the model of Go's fmt. SprintfArgs walks the format
 * string, parses one directive at a time and hands it with the next argument to AppendArg, which
 * checks the verb and then writes the value by its kind. Containers and records are written
 * through a callback that calls AppendArg again for their parts, so nested values follow the same
 * rules. Misuse never fails: a wrong verb, a missing argument or a surplus one leaves a "%!"
 * marker in the output.
 */
#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace keelbox::core {
namespace {

using Kind = FmtArg::Kind;

// Also sizes the buffer in AppendFloat, so raising it enlarges that stack array.
constexpr int kMaxPrecision = 1000;

std::string_view TextOf(const FmtArg& a) { return std::string_view(a.text.data, a.text.size); }

}  // namespace

void AppendJsonEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      break;
  }
}

// `i` must be less than s.size(), since the lead byte is read unchecked. The lead byte sets the
// length and the first payload bits, and every continuation byte adds six more: E2 82 AC gives
// 0x20AC and length 3.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test keeps the loop below
  // inside `s`.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return n;
}

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  // Values that UTF-8 cannot encode are replaced by U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class T>
void AppendNumber(std::string& out, T v) {
  // The longest 64-bit values, such as the minimum int64 with its sign, take 20 characters.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Go's shortest form of %v: the shortest digits that read back to the same value, in exponent
// form when the exponent is below -4 or at least 6 (1e+06, 1.5e-05, 123456.7).
void AppendShortestFloat(std::string& out, double f, bool narrow) {
  char buf[64];
  // A float was widened to double in its FmtArg. Going back to float here makes 0.1f print as 0.1
  // and not with the extra digits of the double.
  const auto to_chars = [narrow, f](char* first, char* last, std::chars_format how) {
    return narrow ? std::to_chars(first, last, static_cast<float>(f), how)
                  : std::to_chars(first, last, f, how);
  };
  const auto end = to_chars(buf, buf + sizeof buf, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, end);
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a '+' is skipped. 100000 has exponent 5 and is
  // written in fixed form, 1000000 has 6 and becomes "1e+06".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  out.append(buf, to_chars(buf, buf + sizeof buf, std::chars_format::fixed).ptr);
}

// %v in the shortest form, %f with `precision` digits after the point (6 when unset).
void AppendFloat(std::string& out, double f, bool narrow, const FmtDirective& conv) {
  // NaN and the infinities are handled before any to_chars call, which would spell them
  // differently.
  if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f < 0 ? "-Inf" : "+Inf";
  } else if (conv.verb == 'v') {
    AppendShortestFloat(out, f, narrow);
  } else {
    const int precision = conv.precision < 0 ? 6 : conv.precision;
    // A sign, 309 digits, the point and 1000 decimals make 1311 characters, which fit in the 1320
    // reserved here.
    char buf[kMaxPrecision + 320];  // the integer part of a double has at most 309 digits
    out.append(buf,
               std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, precision).ptr);
  }
}

void AppendQuotedRune(std::string& q, uint32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (r) {
    case '\a':
      q += "\\a";
      return;
    case '\b':
      q += "\\b";
      return;
    case '\f':
      q += "\\f";
      return;
    case '\n':
      q += "\\n";
      return;
    case '\r':
      q += "\\r";
      return;
    case '\t':
      q += "\\t";
      return;
    case '\v':
      q += "\\v";
      return;
    case '\\':
      q += "\\\\";
      return;
    case '"':
      q += "\\\"";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    q += "\\x";
    q += kHex[r >> 4];
    q += kHex[r & 0xF];
  } else if (r >= 0x80 && r < 0xA0) {
    q += "\\u00";
    q += kHex[r >> 4];
    q += kHex[r & 0xF];
  } else {
    AppendUtf8(q, r);
  }
}

// strconv.Quote: double quotes, C escapes, invalid bytes as \xNN.
void AppendQuoted(std::string& q, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  q += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    // Only the one bad byte is escaped, and decoding resumes at the next, so valid text after it
    // is still recognised.
    if (n == 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0xF];
      ++i;
      continue;
    }
    uint32_t r = static_cast<unsigned char>(s[i]);
    if (n > 1) {
      // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
      // and 0x07 for four. Utf8Length has already validated the sequence.
      r &= (0x7F >> n);
      for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    AppendQuotedRune(q, r);
    i += n;
  }
  q += '"';
}

const char* TypeName(const FmtArg& a) {
  switch (a.kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kError:
      return "error";
    case Kind::kCustom:
      return "value";
    case Kind::kNil:
      break;
  }
  return "nil";
}

void AppendBadVerb(std::string& out, std::string_view verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == Kind::kNil) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out += '=';
    // The default directive has the verb 'v', which Accepts allows for every kind, so this call
    // cannot come back here for the same argument.
    AppendArg(out, a, FmtDirective{});
  }
  out += ')';
}

bool Accepts(const FmtArg& a, char verb) {
  switch (a.kind) {
    case Kind::kNil:
      return verb == 'v';
    case Kind::kBool:
      return verb == 'v' || verb == 't';
    case Kind::kInt:
    case Kind::kUint:
      return verb == 'v' || verb == 'd';
    case Kind::kFloat:
      return verb == 'v' || verb == 'f';
    case Kind::kText:
    case Kind::kError:
      return verb == 'v' || verb == 's' || verb == 'w' || verb == 'q';
    case Kind::kCustom:
      // The verb is passed on to the elements, which check it themselves: %d on a list of strings
      // marks each string as a bad verb.
      return true;
  }
  return false;
}

}  // namespace

// `kind` decides which union member may be read, so a new kind needs a case here as well as in
// Accepts and TypeName.
void AppendArg(std::string& out, const FmtArg& a, const FmtDirective& conv) {
  if (!Accepts(a, conv.verb)) {
    AppendBadVerb(out, std::string_view(&conv.verb, 1), a);
    return;
  }
  switch (a.kind) {
    case Kind::kNil:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += a.b ? "true" : "false";
      return;
    case Kind::kInt:
      AppendNumber(out, a.i);
      return;
    case Kind::kUint:
      AppendNumber(out, a.u);
      return;
    case Kind::kFloat:
      AppendFloat(out, a.f, a.narrow, conv);
      return;
    case Kind::kText:
    case Kind::kError:
      if (conv.verb == 'q') {
        AppendQuoted(out, TextOf(a));
      } else {
        out += TextOf(a);
      }
      return;
    case Kind::kCustom:
      a.custom.fn(a.custom.obj, out, conv);
      return;
  }
}

std::string SprintfArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;  // next argument
  size_t i = 0;
  const size_t end = fmt.size();
  while (i < end) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out += fmt.substr(i);
      break;
    }
    out += fmt.substr(i, pct - i);
    i = pct + 1;

    // The order is fixed: an optional '+', then an optional precision, then the verb. Anything
    // else in the verb's place, such as a width digit, is taken as the verb.
    FmtDirective conv;
    if (i < end && fmt[i] == '+') {
      conv.plus = true;
      ++i;
    }
    if (i < end && fmt[i] == '.') {
      ++i;
      conv.precision = 0;
      for (; i < end && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        // Capping after each digit keeps a long run of digits from overflowing the int. "%.f" has
        // no digits and means precision 0.
        conv.precision = std::min(conv.precision * 10 + (fmt[i] - '0'), kMaxPrecision);
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb outside ASCII is always unknown; keep its whole character for the message.
    size_t verb_len = Utf8Length(fmt, i);
    if (verb_len == 0) verb_len = 1;
    const std::string_view verb = fmt.substr(i, verb_len);
    i += verb_len;
    // Tested before the arguments, because "%%" uses none of them.
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when its verb turns out to be wrong, so later verbs still meet
    // their own arguments.
    const FmtArg& arg = args[next++];
    if (verb_len > 1) {
      AppendBadVerb(out, verb, arg);
      continue;
    }
    conv.verb = verb[0];
    AppendArg(out, arg, conv);
  }
  // Sprintf("%d", 1, 2) ends up here with one argument left and gives "1%!(EXTRA int=2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += TypeName(args[k]);
      out += '=';
      AppendArg(out, args[k], FmtDirective{});
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(std::span<const FmtArg> args) {
  std::string out;
  bool prev_text = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const bool is_text = args[k].kind == Kind::kText;
    // Sprint("a", 1, 2) gives "a1 2": no blank next to the text, one between the numbers. Errors
    // do not count as text here.
    if (k > 0 && !is_text && !prev_text) out += ' ';
    AppendArg(out, args[k], FmtDirective{});
    prev_text = is_text;
  }
  return out;
}

void AppendRecord(std::string& out, bool with_names, std::initializer_list<NamedArg> fields) {
  FmtDirective conv;
  // The flag travels with every field value, so nested records show their names too.
  conv.plus = with_names;
  out += '{';
  bool first = true;
  for (const NamedArg& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (with_names) {
      out += f.name;
      out += ':';
    }
    AppendArg(out, f.value, conv);
  }
  out += '}';
}

}  // namespace keelbox::core
