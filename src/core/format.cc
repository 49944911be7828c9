#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace keelbox::core {
namespace {

using Kind = FmtArg::Kind;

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

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = Utf8Length(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

void AppendUtf8(std::string& out, uint64_t cp) {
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

// Pads `body` to the width of `conv`. A numeric body is split into its sign/prefix and its
// digits so that zero padding goes between them ("-0042", "0x00ff").
void Pad(std::string& out, std::string_view body, const FmtDirective& conv, size_t digits_at = 0,
         bool numeric = false) {
  const size_t len = RuneCount(body);
  if (conv.width < 0 || len >= static_cast<size_t>(conv.width)) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(conv.width) - len;
  if (conv.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (conv.zero && numeric) {
    out += body.substr(0, digits_at);
    out.append(fill, '0');
    out += body.substr(digits_at);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void AppendInteger(std::string& out, bool negative, uint64_t magnitude, const FmtDirective& conv) {
  std::string body;
  if (negative) {
    body += '-';
  } else if (conv.plus) {
    body += '+';
  } else if (conv.space) {
    body += ' ';
  }
  int base = 10;
  bool upper = false;
  switch (conv.verb) {
    case 'b':
      base = 2;
      break;
    case 'o':
      base = 8;
      if (conv.sharp) body += '0';
      break;
    case 'x':
      base = 16;
      if (conv.sharp) body += "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (conv.sharp) body += "0X";
      break;
    default:
      break;
  }
  const size_t digits_at = body.size();
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string_view digits(buf, end - buf);
  if (conv.precision >= 0) {
    if (conv.precision == 0 && magnitude == 0) digits = {};
    if (digits.size() < static_cast<size_t>(conv.precision)) {
      body.append(static_cast<size_t>(conv.precision) - digits.size(), '0');
    }
  }
  const size_t start = body.size();
  body += digits;
  if (upper) {
    for (size_t k = start; k < body.size(); ++k) {
      if (body[k] >= 'a' && body[k] <= 'f') body[k] = static_cast<char>(body[k] - 'a' + 'A');
    }
  }
  // An explicit precision turns zero padding off, as in C.
  FmtDirective pad = conv;
  if (conv.precision >= 0) pad.zero = false;
  Pad(out, body, pad, digits_at, true);
}

// Go's shortest form of %v and %g: the shortest digits that read back to the same value, in
// exponent form when the exponent is below -4 or at least 6 (1e+06, 1.5e-05, 123456.7).
std::string ShortestFloat(double f, bool narrow) {
  char buf[64];
  const auto to_chars = [narrow, f](char* first, char* last, std::chars_format how) {
    return narrow ? std::to_chars(first, last, static_cast<float>(f), how)
                  : std::to_chars(first, last, f, how);
  };
  auto [end, ec] = to_chars(buf, buf + sizeof buf, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  auto [fend, fec] = to_chars(buf, buf + sizeof buf, std::chars_format::fixed);
  return std::string(buf, fend - buf);
}

void AppendFloat(std::string& out, double f, bool narrow, const FmtDirective& conv) {
  std::string num;
  if (std::isnan(f)) {
    num = conv.plus ? "+NaN" : conv.space ? " NaN" : "NaN";
    FmtDirective pad = conv;
    pad.zero = false;
    Pad(out, num, pad);
    return;
  }
  if (std::isinf(f)) {
    num = f < 0 ? "-Inf" : conv.space && !conv.plus ? " Inf" : "+Inf";
    FmtDirective pad = conv;
    pad.zero = false;
    Pad(out, num, pad);
    return;
  }
  const int prec = conv.precision;
  switch (conv.verb) {
    case 'v':
      num = ShortestFloat(f, narrow);
      break;
    case 'g':
    case 'G':
      if (prec < 0) {
        num = ShortestFloat(f, narrow);
        if (conv.verb == 'G') {
          for (char& c : num) c = c == 'e' ? 'E' : c;
        }
      } else {
        char buf[512];
        std::snprintf(buf, sizeof buf, conv.verb == 'g' ? "%.*g" : "%.*G", prec == 0 ? 1 : prec, f);
        num = buf;
      }
      break;
    case 'e':
    case 'E': {
      char buf[512];
      std::snprintf(buf, sizeof buf, conv.verb == 'e' ? "%.*e" : "%.*E", prec < 0 ? 6 : prec, f);
      num = buf;
      break;
    }
    default: {  // 'f', 'F'
      const int p = prec < 0 ? 6 : prec;
      const int n = std::snprintf(nullptr, 0, "%.*f", p, f);
      num.resize(static_cast<size_t>(n) + 1);
      std::snprintf(num.data(), num.size(), "%.*f", p, f);
      num.resize(static_cast<size_t>(n));
      break;
    }
  }
  size_t digits_at = 0;
  if (!num.empty() && num[0] == '-') {
    digits_at = 1;
  } else if (conv.plus) {
    num.insert(0, 1, '+');
    digits_at = 1;
  } else if (conv.space) {
    num.insert(0, 1, ' ');
    digits_at = 1;
  }
  Pad(out, num, conv, digits_at, true);
}

void AppendQuotedRune(std::string& q, uint32_t r, char quote) {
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
    default:
      break;
  }
  if (r == static_cast<uint32_t>(quote)) {
    q += '\\';
    q += quote;
  } else if (r < 0x20 || r == 0x7F) {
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
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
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
      r &= (0x7F >> n);
      for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    AppendQuotedRune(q, r, '"');
    i += n;
  }
  q += '"';
  return q;
}

void AppendText(std::string& out, std::string_view s, const FmtDirective& conv) {
  switch (conv.verb) {
    case 'q':
      Pad(out, Quote(s), conv);
      return;
    case 'x':
    case 'X': {
      const char* hex = conv.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string body;
      if (conv.sharp && !s.empty()) body += conv.verb == 'x' ? "0x" : "0X";
      for (unsigned char c : s) {
        body += hex[c >> 4];
        body += hex[c & 0xF];
      }
      Pad(out, body, conv);
      return;
    }
    default:
      break;
  }
  if (conv.precision >= 0) {
    // Precision cuts the text to that many characters.
    size_t i = 0;
    for (int runes = 0; i < s.size() && runes < conv.precision; ++runes) {
      const size_t n = Utf8Length(s, i);
      i += n == 0 ? 1 : n;
    }
    s = s.substr(0, i);
  }
  Pad(out, s, conv);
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
      return verb == 'v' || verb == 'd' || verb == 'b' || verb == 'o' || verb == 'x' ||
             verb == 'X' || verb == 'c' || verb == 'q' || verb == 'U';
    case Kind::kFloat:
      return verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' ||
             verb == 'g' || verb == 'G';
    case Kind::kText:
    case Kind::kError:
      return verb == 'v' || verb == 's' || verb == 'w' || verb == 'q' || verb == 'x' || verb == 'X';
    case Kind::kCustom:
      return true;
  }
  return false;
}

void AppendRuneVerb(std::string& out, uint64_t r, const FmtDirective& conv) {
  std::string body;
  if (conv.verb == 'U') {
    char buf[24];
    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(r));
    body = buf;
  } else if (conv.verb == 'q') {
    body = "'";
    AppendQuotedRune(body, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r), '\'');
    body += '\'';
  } else {
    AppendUtf8(body, r);
  }
  Pad(out, body, conv);
}

}  // namespace

void AppendArg(std::string& out, const FmtArg& a, const FmtDirective& conv) {
  if (!Accepts(a, conv.verb)) {
    AppendBadVerb(out, std::string_view(&conv.verb, 1), a);
    return;
  }
  switch (a.kind) {
    case Kind::kNil:
      Pad(out, "<nil>", conv);
      return;
    case Kind::kBool:
      Pad(out, a.b ? "true" : "false", conv);
      return;
    case Kind::kInt:
    case Kind::kUint: {
      const bool negative = a.kind == Kind::kInt && a.i < 0;
      const uint64_t magnitude = a.kind == Kind::kUint ? a.u
                                 : negative            ? 0 - static_cast<uint64_t>(a.i)
                                                       : static_cast<uint64_t>(a.i);
      if (conv.verb == 'c' || conv.verb == 'q' || conv.verb == 'U') {
        AppendRuneVerb(out, negative ? 0xFFFD : magnitude, conv);
        return;
      }
      FmtDirective s = conv;
      if (s.verb == 'v') s.plus = false;  // %+v only names fields
      AppendInteger(out, negative, magnitude, s);
      return;
    }
    case Kind::kFloat: {
      FmtDirective s = conv;
      if (s.verb == 'v') s.plus = false;
      AppendFloat(out, a.f, a.narrow, s);
      return;
    }
    case Kind::kText:
    case Kind::kError:
      AppendText(out, TextOf(a), conv);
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

    FmtDirective conv;
    for (; i < end; ++i) {
      const char c = fmt[i];
      if (c == '+') {
        conv.plus = true;
      } else if (c == '-') {
        conv.minus = true;
      } else if (c == '#') {
        conv.sharp = true;
      } else if (c == ' ') {
        conv.space = true;
      } else if (c == '0') {
        conv.zero = true;
      } else {
        break;
      }
    }
    // Width: digits, or '*' taking an int argument.
    if (i < end && fmt[i] == '*') {
      ++i;
      if (next < args.size() && args[next].kind == Kind::kInt) {
        int64_t w = args[next++].i;
        if (w < 0) {
          conv.minus = true;
          w = -w;
        }
        conv.width = static_cast<int>(w > 1000000 ? 1000000 : w);
      } else {
        if (next < args.size()) ++next;
        out += "%!(BADWIDTH)";
      }
    } else {
      for (; i < end && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        conv.width = (conv.width < 0 ? 0 : conv.width) * 10 + (fmt[i] - '0');
        if (conv.width > 1000000) conv.width = 1000000;
      }
    }
    if (i < end && fmt[i] == '.') {
      ++i;
      conv.precision = 0;
      for (; i < end && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        conv.precision = conv.precision * 10 + (fmt[i] - '0');
        if (conv.precision > 1000000) conv.precision = 1000000;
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
    const FmtArg& arg = args[next++];
    if (verb_len > 1) {
      AppendBadVerb(out, verb, arg);
      continue;
    }
    conv.verb = verb[0];
    AppendArg(out, arg, conv);
  }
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
    if (k > 0 && !is_text && !prev_text) out += ' ';
    AppendArg(out, args[k], FmtDirective{});
    prev_text = is_text;
  }
  return out;
}

void AppendRecord(std::string& out, bool with_names, std::initializer_list<NamedArg> fields) {
  FmtDirective conv;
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
