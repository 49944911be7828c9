/*
 * Tests the JSON edits of the storage daemon's file on plain text, without files, locks or logs.
 * Each edit takes the file's text and returns the whole text encoded again, or an error that
 * carries the stage where it stopped: parsing, structure or encoding. The cases pin down how
 * numbers and strings are spelled after such a round, since an edit re-encodes members it does not
 * change, and which miners a size edit reaches.
 */
#include "daemon_conf/mpd_json.h"

#include <gtest/gtest.h>

#include <string>

namespace keelbox::daemon_conf {
namespace {

// The text of `number` after a round through the file: the smallest edit that re-encodes it.
std::string RoundTrip(const std::string& number) {
  auto out = EditShareKey(R"({"auth": {"share": {}}, "n": )" + number + "}", "k", "p");
  EXPECT_TRUE(out.has_value()) << number << ": " << out.error().message;
  if (!out) return "";
  const std::string marker = "\"n\": ";
  const size_t at = out->find(marker);
  // Takes what lies between the marker and the end of its line. This works because each member
  // gets its own line and "n" comes last, so no comma follows: from a line ending in "n": 2 it
  // returns "2".
  return out->substr(at + marker.size(), out->find('\n', at) - at - marker.size());
}

TEST(MpdJsonTest, NumbersOfTheFileComeBackAsFloatingValuesWithoutAFractionWhenWhole) {
  // Whole values below 1e21 are written out in full and larger ones with an exponent; small ones
  // change over between 0.000001 and 0.0000001. Digits beyond a double's precision are lost:
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as
  // 9007199254740992.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"107374182400", "107374182400"},
      {"1.5", "1.5"},
      {"2.0", "2"},
      {"1e3", "1000"},
      {"-12.25", "-12.25"},
      {"0.1", "0.1"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"-2.5e-10", "-2.5e-10"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"12345678901234567890", "12345678901234567000"},  // carried as a floating value
      {"9007199254740993", "9007199254740992"},
      {"0", "0"},
      {"-0.0", "-0"},
      {"-0", "-0"},  // as the encoder writes a negative zero
      {"-0e0", "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

// An edit of an edit's output gives that output again: a file does not drift from edit to edit.
// A negative zero written as "-0" once read back as the integer 0.
TEST(MpdJsonTest, AnEditOfItsOwnOutputGivesTheSameText) {
  // The strings "-0" and "a\"-0" guard against treating text as a number; the escaped quote in the
  // second would mislead a scan that takes any quote as the end of a string.
  const std::string file =
      R"({"auth": {"share": {}}, "n": [-0.0, -0, -0e0, 0, -0.5, -10, "-0", "a\"-0"], "m": -0})";
  auto once = EditShareKey(file, "k", "p");
  ASSERT_TRUE(once.has_value()) << once.error().message;
  auto twice = EditShareKey(*once, "k", "p");
  ASSERT_TRUE(twice.has_value()) << twice.error().message;
  EXPECT_EQ(*twice, *once);
  EXPECT_NE(once->find(R"("m": -0)"), std::string::npos) << *once;
  EXPECT_NE(once->find(R"("a\"-0")"), std::string::npos) << *once;
}

TEST(MpdJsonTest, TextsAreEscapedOnlyWhereJsonRequires) {
  auto out = EditShareKey(R"({"auth": {"share": {}}})", "quote\" back\\ nl\n ctl\x01 é <&>", "");
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Only the quote, the backslash and control characters are escaped; é and the characters <, &
  // and > go out as they are.
  EXPECT_NE(out->find(R"("key": "quote\" back\\ nl\n ctl\u0001 é <&>")"), std::string::npos)
      << *out;
}

TEST(MpdJsonTest, ATextThatIsNotUtf8CannotBeEncoded) {
  auto out = EditShareKey(R"({"auth": {"share": {}}})", "bad\xff", "");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().stage, EditStage::kEncode);
}

TEST(MpdJsonTest, EditsStopAtTheFirstFault) {
  const MpdIpfs ipfs{"/data/ipfs", "1TB"};
  const WireguardConfig wg;
  // The edits run while the table is being filled, and the loop only inspects their results. Valid
  // JSON that is not an object, such as null or a string, counts as a parse fault; a missing or
  // mistyped member is a structure fault.
  struct Case {
    const char* name;
    EditResult<std::string> result;
    EditStage want;
  } cases[] = {
      {"not json", EditWireguard("{\"a\": ", wg), EditStage::kParse},
      {"not an object", EditWireguard("\"text\"", wg), EditStage::kParse},
      {"null", EditWireguard("null", wg), EditStage::kParse},
      {"no miners", EditMinerSizes("{}", 1, 1, "b", ipfs), EditStage::kStructure},
      {"miners not an array", EditMinerSizes(R"({"miners": {"0": {}}})", 1, 1, "b", ipfs),
       EditStage::kStructure},
      {"a miner not an object", EditMinerSizes(R"({"miners": [{}, []]})", 1, 1, "b", ipfs),
       EditStage::kStructure},
      {"share missing", EditShareKey(R"({"auth": {}})", "k", "p"), EditStage::kStructure},
      {"auth missing", EditMpdConf(R"({"fs": {}, "db": {}})", {}), EditStage::kStructure},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().stage, c.want) << c.name << ": " << c.result.error().message;
  }
}

TEST(MpdJsonTest, MinerSizesVisitTheMinersInOrder) {
  const std::string miners =
      R"({"miners": [{"path": "b0", "size": 1}, {"path": 7, "size": 2}, {"path": "b1", "size": 3},)"
      R"( {"path": "b1", "size": 4}]})";
  // A first size of 0 leaves the first miner at 1. The path 7 is not a string and is passed over,
  // and only the first miner with path "b1" gets 99; the second keeps its 4.
  auto out = EditMinerSizes(miners, 0, 99, "b1", {"/n", "m"});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, R"({
    "ipfs": {
        "ipfsNodePath": "/n",
        "storageMax": "m"
    },
    "miners": [
        {
            "path": "b0",
            "size": 1
        },
        {
            "path": 7,
            "size": 2
        },
        {
            "path": "b1",
            "size": 99
        },
        {
            "path": "b1",
            "size": 4
        }
    ]
})");
  // An empty list is accepted although a first size is given, as there is no miner to apply it to.
  auto empty = EditMinerSizes(R"({"miners": []})", 5, 99, "b1", {"/n", "m"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(empty->find("\"miners\": []"), std::string::npos);
}

}  // namespace
}  // namespace keelbox::daemon_conf
