/*
 * Checks Sprintf and Sprint, which build text from a format or from a plain list of values of
 * mixed types. Nearly every test fills a list of pairs, the text produced and the text wanted, and
 * hands it to ExpectAll. Two small record types show how a user type takes part: their FormatV
 * passes field names and values to AppendRecord, and the formatter reaches it also through lists,
 * maps and optionals. Wrong formats do not throw; the mistake is written into the output.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace keelbox::core {
namespace {

struct Disk {
  std::string name;
  int64_t size = 0;
  bool mounted = false;

  // One list of names and values serves both forms: with_names is false for %v, giving {sda 100
  // true}, and true for %+v, giving {Name:sda Size:100 Mounted:true}.
  void FormatV(std::string& out, bool with_names) const {
    AppendRecord(out, with_names, {{"Name", name}, {"Size", size}, {"Mounted", mounted}});
  }
};

struct Host {
  std::string id;
  std::vector<Disk> disks;
  std::optional<int> port;

  void FormatV(std::string& out, bool with_names) const {
    // The fields are themselves a list of records and an optional, so the choice of names has to
    // be carried down: %+v prints the names inside each disk too.
    AppendRecord(out, with_names, {{"Id", id}, {"Disks", disks}, {"Port", port}});
  }
};

enum class Phase { kIdle, kBusy };

struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // All cases of a test fail on this same source line, so the index and the wanted text are
    // added to tell them apart.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i << " (want " << cases[i].want << ")";
  }
}

TEST(SprintfTest, TextAndErrors) {
  const std::string s = "disk";
  const std::string_view sv = "part";
  // A typed null pointer, so that the overload for C strings is tested and must print a marker
  // without reading through it.
  const char* null_text = nullptr;
  const Error err(ErrorKind::kIo, "no space left");
  // %w prints an error just as %s does. %q escapes quotes, backslashes, control characters and
  // bytes that are not valid UTF-8, but leaves a valid é as it is.
  ExpectAll({
      {Sprintf("%s/%s/%s", s, sv, "x"), "disk/part/x"},
      {Sprintf("%s", null_text), "%!s(<nil>)"},
      {Sprintf("%s", err), "no space left"},
      {Sprintf("read failed: %w", err), "read failed: no space left"},
      {Sprintf("%v", err), "no space left"},
      {Sprintf("%q", "a\"b\\c\n\t"), R"("a\"b\\c\n\t")"},
      {Sprintf("%q", "\xff\x01ok é"), R"("\xff\x01ok é")"},
      {Sprintf("%v%s", 'x', 'y'), "xy"},
      {Sprintf("%w|%q", err, err), R"(no space left|"no space left")"},
  });
}

TEST(SprintfTest, Integers) {
  // The eight-bit types must print as numbers, not characters, and the largest uint64_t must not
  // pass through a signed type. An enum prints its underlying value, so kBusy gives 1.
  ExpectAll({
      {Sprintf("%d %d", 42, -7), "42 -7"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("%v %+v %d", 3, 3, 0), "3 3 0"},
      {Sprintf("%d", Phase::kBusy), "1"},
  });
}

TEST(SprintfTest, Floats) {
  // Fixed precision rounds the stored binary value, and exact ties go to the even digit: 0.125
  // gives 0.12 and 2.5 gives 2. %v prints the shortest digits for the type, so 0.1f stays 0.1 and
  // is not widened to double first. It changes to an exponent for 1e6 and for 0.00001, while
  // 123456.5 and 0.0001 stay plain.
  ExpectAll({
      {Sprintf("%f", 3.14159265), "3.141593"},
      {Sprintf("%.2f", 1.5), "1.50"},
      {Sprintf("%.2f", 0.125), "0.12"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%.2f|%f", -1.005, -0.5), "-1.00|-0.500000"},
      {Sprintf("%.2f", 1e20), "100000000000000000000.00"},
      {Sprintf("%.1f", 0.25f), "0.2"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 123456.5), "123456.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v %v %v", std::nan(""), HUGE_VAL, -HUGE_VAL), "NaN +Inf -Inf"},
      {Sprintf("%.2f", HUGE_VAL), "+Inf"},
  });
}

TEST(SprintfTest, BoolsOptionalsAndLists) {
  const std::vector<int> nums = {1, 2, 3};
  const std::vector<std::string> words = {"a", "b c"};
  const std::vector<int> none;
  // A filled optional prints like its value. An empty one is <nil> under %v but a visible mistake
  // under %d. A list applies the verb to each element, so %q shows where "b c" begins and ends
  // while %v does not.
  ExpectAll({
      {Sprintf("%t %t %v", true, false, true), "true false true"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v|%d", std::optional<int>(5), std::optional<int>(6)), "5|6"},
      {Sprintf("%d", std::optional<int>()), "%!d(<nil>)"},
      {Sprintf("%v", std::optional<std::string>("up")), "up"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", nums), "[1 2 3]"},
      {Sprintf("%d", nums), "[1 2 3]"},
      {Sprintf("%v|%q", words, words), R"([a b c]|["a" "b c"])"},
      {Sprintf("%v", none), "[]"},
  });
}

TEST(SprintfTest, MapsInKeyOrder) {
  // The entries are given out of order, so the sorted output shows that the key order of std::map
  // is kept. With %q both keys and values are quoted.
  const std::map<std::string, std::string> serials = {{"sdb", "S2"}, {"sda", "S1"}};
  const std::map<std::string, Disk> disks = {{"b", {"sdb", 2, false}}, {"a", {"sda", 1, true}}};
  ExpectAll({
      {Sprintf("%v", serials), "map[sda:S1 sdb:S2]"},
      {Sprintf("%s|%q", serials, serials), R"(map[sda:S1 sdb:S2]|map["sda":"S1" "sdb":"S2"])"},
      {Sprintf("%d", std::map<int, int64_t>{{2, -4}, {1, 3}}), "map[1:3 2:-4]"},
      {Sprintf("%v", std::map<std::string, int>()), "map[]"},
      {Sprintf("%v", disks), "map[a:{sda 1 true} b:{sdb 2 false}]"},
      {Sprintf("%+v", disks),
       "map[a:{Name:sda Size:1 Mounted:true} b:{Name:sdb Size:2 Mounted:false}]"},
      {Sprint("disks ", serials), "disks map[sda:S1 sdb:S2]"},
  });
}

TEST(SprintfTest, Records) {
  const Disk sda{"sda", 100, true};
  const Host host{"box", {{"sda", 1, true}, {"sdb", 2, false}}, std::nullopt};
  ExpectAll({
      {Sprintf("%v", sda), "{sda 100 true}"},
      {Sprintf("%+v", sda), "{Name:sda Size:100 Mounted:true}"},
      {Sprintf("%v", host), "{box [{sda 1 true} {sdb 2 false}] <nil>}"},
      {Sprintf("%+v", host),
       "{Id:box Disks:[{Name:sda Size:1 Mounted:true} {Name:sdb Size:2 Mounted:false}] "
       "Port:<nil>}"},
      {Sprintf("%v", std::vector<Disk>{sda}), "[{sda 100 true}]"},
      {Sprintf("%v", std::optional<Disk>()), "<nil>"},
  });
}

TEST(SprintfTest, MistakesAreVisible) {
  // A bad verb still uses up its argument and prints it with its type. Widths are not understood:
  // in %5d the 5 is taken as the verb and consumes 42, and the d that follows is plain text,
  // giving %!5(int=42)d. Missing arguments are marked in place, surplus ones at the end.
  ExpectAll({
      {Sprintf("100%% %s", "done"), "100% done"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", "five"), "%!d(string=five)"},
      {Sprintf("%f", 3), "%!f(int=3)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%é", 1), "%!é(int=1)"},
      // Only the verbs above: no widths, other flags, bases, characters or exponents.
      {Sprintf("%5d|%-5s", 42, "ab"), "%!5(int=42)d|%!-(string=ab)5s"},
      {Sprintf("%x|%x|%c", 255, "hi", 65), "%!x(int=255)|%!x(string=hi)|%!c(int=65)"},
      {Sprintf("%q|%e|%g", 120, 1.5, 2.5), "%!q(int=120)|%!e(float64=1.5)|%!g(float64=2.5)"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf(""), ""},
  });
}

TEST(SprintTest, SpaceOnlyBetweenTwoNonTextValues) {
  const Error err("boom");
  // A space goes between two neighbours only if neither is text: "a", 1, 2, "b", "c" gives a1 2bc.
  // An Error does not count as text here, so two errors in a row are separated.
  ExpectAll({
      {Sprint("Version:", "1.2.3"), "Version:1.2.3"},
      {Sprint("Version:", 3), "Version:3"},
      {Sprint(1, 2), "1 2"},
      {Sprint("a", 1, 2, "b", "c"), "a1 2bc"},
      {Sprint(err, 3), "boom 3"},
      {Sprint("failed: ", err), "failed: boom"},
      {Sprint(err, err), "boom boom"},
      {Sprint(1.5, true, std::optional<int>()), "1.5 true <nil>"},
      {Sprint(std::vector<int>{1, 2}, "x"), "[1 2]x"},
      {Sprint(Disk{"sda", 1, false}, 7), "{sda 1 false} 7"},
      {Sprint(), ""},
  });
}

}  // namespace
}  // namespace keelbox::core
