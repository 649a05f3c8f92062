/*
 * Checks that a case survives being written out and read back, both as command line options and as
 * bytes, and that malformed text is refused. One helper rebuilds a case from the option list,
 * using the real parsers for the values, and the round trip compares the result with the original
 * by the defaulted equality, so a field lost on the way fails the test.
 */
#include "Cases.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Corvel::Check {
namespace {

// A case read back from the options that name it.
Case fromOptions(const std::vector<std::string>& options) {
  Case c;
  // Options come as name and value pairs; --code and --in-stream write into the failure, so the
  // option that makes it must come before them.
  for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
    if (options[i] == "--fail") {
      const CVPError code = c.failure ? c.failure->code : CVP_ERROR_INVALID_STATE;
      c.failure = parseHostCallFailure(options[i + 1]);
      c.failure->code = code;
    } else if (options[i] == "--fail-allocation") {
      c.failure = parseAllocationFailure(options[i + 1]);
    } else if (options[i] == "--in-stream") {
      c.failure->stream = static_cast<std::uint32_t>(std::stoul(options[i + 1]));
    } else if (options[i] == "--code") {
      c.failure->code = static_cast<CVPError>(std::stoi(options[i + 1]));
    } else if (options[i] == "--schedule") {
      c.scheduled = true;
      c.choices = parseSchedule(options[i + 1]);
    }
  }
  return c;
}

TEST(Cases, AreReadBackFromTheOptionsThatNameThem) {
  // cases[0] stays the default, the clean run, whose empty option list must give back an equal
  // case.
  std::vector<Case> cases(8);
  cases[1].failure = parseHostCallFailure("CVPgetIteratorValue:3");
  // The function's name has colons of its own: only the last one sets off the call number.
  cases[2].failure = parseHostCallFailure("Settings::getInt:1+");
  cases[3].failure = parseHostCallFailure("CVPadvanceIterator:12");
  cases[3].failure->code = CVP_ERROR_OUT_OF_MEMORY;
  cases[4].failure = parseAllocationFailure("79+");
  cases[5].failure = parseAllocationFailure("5");
  // Set along with the choices, as --schedule sets both when read back.
  cases[5].scheduled = true;
  cases[5].choices = {0, 1, 1, 0};
  cases[6].failure = parseHostCallFailure("CVPgetIteratorValue:3");
  cases[6].failure->code = CVP_ERROR_OUT_OF_MEMORY;
  cases[6].failure->stream = 2;
  cases[7].failure = parseAllocationFailure("79+");
  cases[7].failure->stream = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.describe());
    EXPECT_EQ(fromOptions(c.options()), c);
    EXPECT_EQ(Case::deserialize(c.serialize()), c);
  }
  EXPECT_EQ(cases[2].describe(), "Settings::getInt call 1 and later failing");
  EXPECT_EQ(cases[3].describe(), "CVPadvanceIterator call 12 with code 6 failing");
  EXPECT_EQ(cases[4].describe(), "allocation 79 and later failing");
  EXPECT_EQ(cases[5].describe(), "allocation 5 failing, schedule 0,1,1,0");
  EXPECT_EQ(cases[6].describe(), "CVPgetIteratorValue call 3 in stream 2 with code 6 failing");
  EXPECT_EQ(cases[7].describe(), "allocation 79 in stream 12 and later failing");
}

TEST(Cases, WrongDescriptionsAreRefused) {
  for (const char* text : {"CVPgetIteratorValue", "CVPgetIteratorValue:0", "CVPnoSuch:1",
                           "CVPgetIteratorValue:x", "CVPgetIteratorValue:3++", ":3"}) {
    EXPECT_THROW(parseHostCallFailure(text), std::invalid_argument) << text;
  }
  for (const char* text : {"", "0", "+", "x", "-1"}) {
    EXPECT_THROW(parseAllocationFailure(text), std::invalid_argument) << text;
  }
  // 4294967296 is 2^32, one more than a 32-bit choice can hold.
  for (const char* text : {"0,,1", ",", "1,x", "4294967296"}) {
    EXPECT_THROW(parseSchedule(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace Corvel::Check
