#pragma once

// Named field rules for request binding ("myEmail", "date", "dateTime", "checkName" and any
// rule registered later). Rules are registered at start-up, before the server listens, and only
// read afterwards.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace keelbox::http {

// A named rule: true when the field's text is acceptable.
using RuleFn = std::function<bool(std::string_view)>;

class Validator {
 public:
  // Registers (or replaces) a rule. Names "required", "omitempty", "min", "max" and "len" are
  // the built-in rules of bind.h and cannot be taken.
  bool RegisterValidation(std::string name, RuleFn fn);
  // The rule of that name; nullptr when there is none.
  const RuleFn* Find(std::string_view name) const;

 private:
  std::map<std::string, RuleFn, std::less<>> rules_;
};

// Registers the four named rules below.
void RegisterNamedRules(Validator& validator);

// "myEmail": letters, digits, "_", "." or "-" (one or more), "@", a label of letters, digits and
// "-", ".", and a final label of 2 to 6 letters or digits.
bool IsMyEmail(std::string_view s);
// "date": "YYYY-MM-DD", a real calendar day (Gregorian leap years).
bool IsDate(std::string_view s);
// "dateTime": such a date, one blank, "HH:MM:SS" with hours 00 to 23.
bool IsDateTime(std::string_view s);
// "checkName": 3 to 12 characters (Unicode code points).
bool IsCheckName(std::string_view s);

// Number of characters (code points) of UTF-8 text; each byte of an invalid sequence counts as
// one character.
size_t CountChars(std::string_view s);

}  // namespace keelbox::http
