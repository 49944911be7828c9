/*
 * Builds list values and renders a Value as text, calling itself for list elements so that nested
 * lists get nested brackets.
 */
#include "db/value.h"

#include <charconv>

#include "db/time_text.h"

namespace keelbox::db {

Value Value::List(std::vector<Value> items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}

std::string Value::ToString() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kInt:
      return std::to_string(int_value());
    case Kind::kDouble: {
      char buf[32];
      // Without a precision, to_chars gives the shortest digits that read back as the same double.
      // It writes no terminator, so res.ptr marks the end.
      auto res = std::to_chars(buf, buf + sizeof buf, double_value());
      return std::string(buf, res.ptr);
    }
    case Kind::kText:
      return text();
    case Kind::kBool:
      return bool_value() ? "true" : "false";
    case Kind::kTime:
      return FormatTime(time(), true);
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list().size(); ++i) {
        if (i > 0) out += ' ';
        out += list()[i].ToString();
      }
      out += ']';
      return out;
    }
  }
  return {};
}

}  // namespace keelbox::db
