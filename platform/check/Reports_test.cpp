/*
 * Checks the exact strings the reports produce: how jsonString treats valid and broken UTF-8, how
 * one finding looks in both reports, and how findings are grouped. The report tests build a
 * Summary by hand and run no check. Cases get their failure from parseHostCallFailure, so the
 * expected wording also rests on how Case describes itself and lists its options.
 */
#include "Reports.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Corvel::Check {
namespace {

TEST(JsonString, IsValidUtf8WhateverTheBytes) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")"}, Case{R"("\)", R"("\"\\")"},
           Case{"\n\x01\x7f", R"("\u000a\u0001\u007f")"},
           Case{"\xC3\xA9", "\"\xC3\xA9\""},                           // two bytes
           Case{"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},                   // three
           Case{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},           // four
           Case{"\xE9", R"("\udce9")"},                                // a lead byte alone
           Case{"\xE2\x82", R"("\udce2\udc82")"},                      // cut short
           Case{"\xC0\xAF", R"("\udcc0\udcaf")"},                      // overlong
           Case{"\xE0\x80\xAF", R"("\udce0\udc80\udcaf")"},            // overlong, three bytes
           Case{"\xED\xA0\x80", R"("\udced\udca0\udc80")"},            // a surrogate
           Case{"\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // past U+10FFFF
           Case{"\x80"
                "a",
                R"("\udc80a")"},  // a continuation alone
       }) {
    EXPECT_EQ(jsonString(c.bytes), c.json) << c.bytes;
  }
}

TEST(Reports, TextAndJsonAreWrittenFromTheSameFields) {
  Summary summary;
  Case c;
  c.failure = parseHostCallFailure("CVPgetIteratorValue:3");
  summary.findings.push_back({c, "Printer0", "values", c.describe(), "read 2 values"});
  // Joins the case's own options after a fixed word, which is where "--fail CVPgetIteratorValue:3"
  // in the expected text comes from.
  const ReplayCommand replay = [](const Case& of) {
    std::string command = "replay";
    for (const std::string& word : of.options()) command += " " + word;
    return command;
  };
  const std::string text = textReport(summary, replay);
  // The summary's counts are left at zero, so its line starts with "0 failure points"; cutting
  // there leaves just the finding and its replay line.
  EXPECT_EQ(text.substr(0, text.find("\n0 failure points")),
            "node \"Printer0\": CVPgetIteratorValue call 3 failing: read 2 values\n"
            "  replay: replay --fail CVPgetIteratorValue:3");
  const std::string json = jsonReport(summary, replay);
  // Fixes the order of the keys as well as their values, as the object is searched for as one
  // piece of text.
  EXPECT_NE(json.find(R"({"node": "Printer0", "cases": 1, "kind": "values", "where": )"
                      R"("CVPgetIteratorValue call 3 failing", "what": "read 2 values", )"
                      R"("replay": "replay --fail CVPgetIteratorValue:3"})"),
            std::string::npos)
      << json;
}

// Findings of one node, kind and function are one line, their first case's.
TEST(Reports, GroupFindingsOfOneNodeKindAndFunction) {
  const auto failing = [](const char* call) {
    Case c;
    c.failure = parseHostCallFailure(call);
    return c;
  };
  Summary summary;
  // The first, second and last share node, kind and function, though others stand between them, so
  // merging must not depend on neighbours. Each of the other three differs from them in just one
  // part of the key.
  summary.findings = {
      {failing("CVPgetIteratorValue:1"), "p", "values", "", "first"},
      {failing("CVPgetIteratorValue:2"), "p", "values", "", "second"},
      {failing("CVPgetIteratorValue:3"), "p", "leak", "", "other kind"},
      {failing("CVPadvanceIterator:1"), "p", "values", "", "other function"},
      {failing("CVPgetIteratorValue:4"), "q", "values", "", "other node"},
      {failing("CVPgetIteratorValue:5"), "p", "values", "", "third"},
  };
  std::string grouped;
  for (const FindingGroup& group : groupFindings(summary.findings, false)) {
    grouped += group.first->what + " x" + std::to_string(group.cases) + "; ";
  }
  // Groups come in the order of their first findings, and the merged one keeps the text of the
  // first.
  EXPECT_EQ(grouped, "first x3; other kind x1; other function x1; other node x1; ");
  EXPECT_EQ(groupFindings(summary.findings, true).size(), summary.findings.size());
  const std::string text = textReport(summary);
  EXPECT_NE(text.find(": first (and 2 other cases like it; --all lists them)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("6 findings (4 lines)"), std::string::npos) << text;
}

}  // namespace
}  // namespace Corvel::Check
