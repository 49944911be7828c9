#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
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

  void FormatV(std::string& out, bool with_names) const {
    AppendRecord(out, with_names, {{"Name", name}, {"Size", size}, {"Mounted", mounted}});
  }
};

struct Host {
  std::string id;
  std::vector<Disk> disks;
  std::optional<int> port;

  void FormatV(std::string& out, bool with_names) const {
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
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i << " (want " << cases[i].want << ")";
  }
}

TEST(SprintfTest, TextAndErrors) {
  const std::string s = "disk";
  const std::string_view sv = "part";
  const char* null_text = nullptr;
  const Error err(ErrorKind::kIo, "no space left");
  ExpectAll({
      {Sprintf("%s/%s/%s", s, sv, "x"), "disk/part/x"},
      {Sprintf("%s", null_text), "%!s(<nil>)"},
      {Sprintf("%s", err), "no space left"},
      {Sprintf("read failed: %w", err), "read failed: no space left"},
      {Sprintf("%v", err), "no space left"},
      {Sprintf("%q", "a\"b\\c\n\t"), R"("a\"b\\c\n\t")"},
      {Sprintf("%q", "\xff\x01ok é"), R"("\xff\x01ok é")"},
      {Sprintf("%x|%X|%#x", "hi", "hi", "hi"), "6869|6869|0x6869"},
      {Sprintf("%.3s|%.2s", "abcdef", "héllo"), "abc|hé"},
      {Sprintf("[%5s][%-5s]", "é", "ab"), "[    é][ab   ]"},
      {Sprintf("%v%s", 'x', 'y'), "xy"},
  });
}

TEST(SprintfTest, Integers) {
  ExpectAll({
      {Sprintf("%d %d", 42, -7), "42 -7"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("[%5d][%-5d][%05d][%05d]", 42, 42, 42, -42), "[   42][42   ][00042][-0042]"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%*d|%-*d", 5, 42, 4, 7), "   42|7   "},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%c%c", 0x4E16, 'A' + 1), "世B"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%q", 120), "'x'"},
      {Sprintf("%v %+v", 3, 3), "3 3"},
      {Sprintf("%d", Phase::kBusy), "1"},
  });
}

TEST(SprintfTest, Floats) {
  ExpectAll({
      {Sprintf("%f", 3.14159265), "3.141593"},
      {Sprintf("%.2f", 1.5), "1.50"},
      {Sprintf("%.2f", 0.125), "0.12"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%8.3f|%-8.1f|%08.2f", 3.14159, 2.0, -1.5), "   3.142|2.0     |-0001.50"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 123456.5), "123456.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%g", 2.5), "2.5"},
      {Sprintf("%v %v %v", std::nan(""), HUGE_VAL, -HUGE_VAL), "NaN +Inf -Inf"},
      {Sprintf("%.2f", HUGE_VAL), "+Inf"},
  });
}

TEST(SprintfTest, BoolsOptionalsAndLists) {
  const std::vector<int> nums = {1, 2, 3};
  const std::vector<std::string> words = {"a", "b c"};
  const std::vector<int> none;
  ExpectAll({
      {Sprintf("%t %t %v", true, false, true), "true false true"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v|%d", std::optional<int>(5), std::optional<int>(6)), "5|6"},
      {Sprintf("%d", std::optional<int>()), "%!d(<nil>)"},
      {Sprintf("%v", std::optional<std::string>("up")), "up"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", nums), "[1 2 3]"},
      {Sprintf("%02d", nums), "[01 02 03]"},
      {Sprintf("%v|%q", words, words), R"([a b c]|["a" "b c"])"},
      {Sprintf("%v", none), "[]"},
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
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf(""), ""},
  });
}

TEST(SprintTest, SpaceOnlyBetweenTwoNonTextValues) {
  const Error err("boom");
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
