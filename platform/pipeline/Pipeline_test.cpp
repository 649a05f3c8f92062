/*
 * Checks what parsePipeline makes of a pipeline text, in four value-parameterised suites that each
 * pair a table of inputs with one test body. Accepted texts are flattened by render() into a
 * single string, so that one comparison covers names, settings and links together; rejected texts
 * are compared by the full message of the UsageError. The other two suites look at results that
 * render() leaves out: the marks of chain starts and the hints of a successful parse. A new case
 * is a new row in a table, and a change to the wording of a message has to be made in the rows
 * too.
 */
#include "Pipeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Corvel::Host {
namespace {

// "Type#name{k=v,...}" per element, then "from.output>to" per link.
std::string render(const PipelineSpec& pipeline) {
  // Links refer to elements by index, not by name: "0.1>2" is output 1 of element 0 feeding
  // element 2. A mismatch therefore shows the whole parse at once.
  std::string text;
  for (const ElementSpec& element : pipeline.elements) {
    text.append(element.typeName).append("#").append(element.name).append("{");
    // The comma follows the last setting too, and a space follows each element and link, so
    // expected strings have "," before "}" and end in a space.
    for (const auto& [key, value] : element.settings)
      text.append(key).append("=").append(value).append(",");
    text += "} ";
  }
  for (const LinkSpec& link : pipeline.links) {
    text += std::to_string(link.from) + "." + std::to_string(link.output) + ">" +
            std::to_string(link.to) + " ";
  }
  return text;
}

struct ParseCase {
  const char* text;
  const char* expected;  // render() of the result, or the error's text
};

// Accepted and rejected texts need a fixture each, since a TEST_P body runs for all the rows
// instantiated on its fixture.
class ParsesPipeline : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsesPipeline, IntoElementsAndLinks) {
  EXPECT_EQ(render(parsePipeline(GetParam().text)), GetParam().expected);
}

// In "A name=a ! B a. ! C" the reference "a." goes back to element 0, whose output 0 then feeds
// both B and C: "0.0>1 0.0>2". With "s.1" the second link leaves from output 1 instead. "t. ! B A
// name=t" refers forward, so its link 1.0>0 runs against the order of the elements. In the row of
// P1 and eleven P, P1 with number 0 is already called P10, so the P elements get P0 to P9 and then
// P11.
INSTANTIATE_TEST_SUITE_P(
    Valid, ParsesPipeline,
    ::testing::Values(
        ParseCase{"FileStreamer filename=a blocksize=4 ! Printer",
                  "FileStreamer#FileStreamer0{filename=a,blocksize=4,} Printer#Printer0{} 0.0>1 "},
        ParseCase{"A!B", "A#A0{} B#B0{} 0.0>1 "},
        ParseCase{"  A \t!\n B  ", "A#A0{} B#B0{} 0.0>1 "},
        ParseCase{"A name=a ! B a. ! C", "A#a{} B#B0{} C#C0{} 0.0>1 0.0>2 "},
        ParseCase{"A ! B A", "A#A0{} B#B0{} A#A1{} 0.0>1 "},
        ParseCase{"A x=1 B", "A#A0{x=1,} B#B0{} "},
        ParseCase{"t. ! B A name=t", "B#B0{} A#t{} 1.0>0 "},
        ParseCase{"A name=s ! B s.1 ! C", "A#s{} B#B0{} C#C0{} 0.0>1 0.1>2 "},
        ParseCase{"A ! B name=b A ! b.", "A#A0{} B#b{} A#A1{} 0.0>1 2.0>1 "},
        ParseCase{R"(A x="hello world" y="a!b")", "A#A0{x=hello world,y=a!b,} "},
        ParseCase{R"(A x="say \"hi\" \\ ok")", R"(A#A0{x=say "hi" \ ok,} )"},
        ParseCase{R"(A x=pre"fix mid"post)", "A#A0{x=prefix midpost,} "},
        ParseCase{"A x= y=a=b", "A#A0{x=,y=a=b,} "},
        ParseCase{"A path=./dir/file.txt", "A#A0{path=./dir/file.txt,} "},
        // A generated name skips the names given, and those generated for
        // other types; a reference may name a generated name further on.
        ParseCase{"A name=A0 ! A", "A#A0{} A#A1{} 0.0>1 "},
        ParseCase{"P1 ! P P P P P P P P P P P",
                  "P1#P10{} P#P0{} P#P1{} P#P2{} P#P3{} P#P4{} P#P5{} P#P6{} P#P7{} P#P8{} "
                  "P#P9{} P#P11{} 0.0>1 "},
        ParseCase{"A0. ! B A", "B#B0{} A#A0{} 1.0>0 "}));

class RejectsPipeline : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RejectsPipeline, WithAClearError) {
  // Only UsageError is caught: a parse that succeeds reaches FAIL(), which records what it gave
  // and returns, and an exception of another type goes on to GoogleTest, which reports it as a
  // failure.
  try {
    const PipelineSpec pipeline = parsePipeline(GetParam().text);
    FAIL() << "parsed as " << render(pipeline);
  } catch (const UsageError& error) {
    // Made a std::string so that the texts are compared; two `const char*` would be compared as
    // pointers.
    EXPECT_EQ(std::string(error.what()), GetParam().expected);
  }
}

// Messages are matched whole, with any hints after the error, each starting a new line in
// parentheses. Some rows also fix which error wins when a text has several.
INSTANTIATE_TEST_SUITE_P(
    Invalid, RejectsPipeline,
    ::testing::Values(
        ParseCase{"", "the pipeline has no node"}, ParseCase{"   ", "the pipeline has no node"},
        ParseCase{"! A", "\"!\" with no node before it"},
        ParseCase{"A !", "\"!\" at the end, with no node after it"},
        ParseCase{"A ! ! B", "\"!\" twice in a row after \"A\""},
        ParseCase{"x=1", "setting \"x=1\" does not follow a node type"},
        ParseCase{"A ! x=1", "setting \"x=1\" does not follow a node type"},
        ParseCase{"a. x=1", "setting \"x=1\" does not follow a node type"},
        ParseCase{"A =1", "setting \"=1\" has no name"},
        ParseCase{R"(A x="open)", "unterminated quote in \"\\\"open\""},
        // Every word is read before any is parsed: an open quote is the
        // error wherever it is, and the hints about a "!" inside a value
        // come before those of the parse.
        ParseCase{R"(! A x="open)", "unterminated quote in \"\\\"open\""},
        ParseCase{"A g=a!b f=my file.txt",
                  "bad node reference \"file.txt\": expected NAME. or NAME.OUTPUT\n"
                  "(a \"!\" cut the value of setting \"g\" in two; to keep it whole, quote it: "
                  "g=\"a!b\")\n"
                  "(if \"file.txt\" belongs to the value of setting \"f\", the shell split that "
                  "value when it took its quotes away: put the whole pipeline in single quotes, as "
                  "in '... f=\"my file.txt\" ...')"},
        ParseCase{"A name=b ! b. ! C name=b", "two nodes are named \"b\""},
        ParseCase{"A name=n ! B name=n", "two nodes are named \"n\""},
        ParseCase{"A name=a name=b", "node \"a\" is named twice"},
        ParseCase{"A name=\"a b\"", "bad node name \"a b\": use letters, digits, '_' and '-'"},
        ParseCase{"q. ! B", "no node is named \"q\""},
        ParseCase{"A name=a ! B a.x", "bad node reference \"a.x\": expected NAME. or NAME.OUTPUT"},
        ParseCase{"A name=a a.99999999999 ! B",
                  "bad node reference \"a.99999999999\": expected NAME. or NAME.OUTPUT"},
        ParseCase{"A $x",
                  "unexpected \"$x\": expected a node type, a setting KEY=VALUE, a "
                  "reference NAME. or \"!\""},
        ParseCase{"A \"B\"",
                  "unexpected \"B\": expected a node type, a setting KEY=VALUE, a "
                  "reference NAME. or \"!\""},
        ParseCase{"A\x01",
                  "unexpected \"A\\x01\": expected a node type, a setting KEY=VALUE, a "
                  "reference NAME. or \"!\""}));

// Which elements start a chain right after a node, with no "!" between:
// '1' per such element, '0' per other one.
struct ChainStartCase {
  const char* text;
  const char* marks;
};

class MarksChainStarts : public ::testing::TestWithParam<ChainStartCase> {};

TEST_P(MarksChainStarts, RightAfterANode) {
  const PipelineSpec pipeline = parsePipeline(GetParam().text);
  std::string marks;
  // The marks run parallel to the elements, so their number is checked along with their values.
  for (const bool after : pipeline.startsAfterNode) marks += after ? '1' : '0';
  EXPECT_EQ(marks, GetParam().marks);
}

// In "A x=1 B y=2 C" the settings do not part B from A or C from B, so the marks are 011. In "A !
// B A" only the last A follows a node without a "!", hence 001.
INSTANTIATE_TEST_SUITE_P(Chains, MarksChainStarts,
                         ::testing::Values(ChainStartCase{"A ! B", "00"},
                                           ChainStartCase{"A B", "01"},
                                           ChainStartCase{"A x=1 B y=2 C", "011"},
                                           ChainStartCase{"A ! B A", "001"},
                                           ChainStartCase{"A name=a a. ! B", "00"},
                                           // After a reference a node type starts a chain, but
                                           // not right after a node.
                                           ChainStartCase{"A name=a ! B a. C", "000"}));

// The hints a parse leaves, for the words of a command line.
struct HintCase {
  std::vector<std::string> words;
  std::vector<std::string> hints;
};

class LeavesHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(LeavesHints, ForWhatLooksMistyped) {
  EXPECT_EQ(parsePipeline(joinedWords(GetParam().words)).hints, GetParam().hints);
}

// These parses succeed, so the hints are read from the result and not from an error. The last row
// passes a whole pipeline as one word.
INSTANTIATE_TEST_SUITE_P(
    Words, LeavesHints,
    ::testing::Values(
        HintCase{{"A", "x=v!", "B"},
                 {"(the \"!\" that ends \"x=v!\" is part of the value, since no space comes "
                  "before it; to feed the node into \"B\", write x=v ! B)"}},
        // The value is not the word before the node type: no hint.
        HintCase{{"A", "x=v!", "y=1", "B"}, {}}, HintCase{{"A", "x=v!", "!", "B"}, {}},
        HintCase{{"A", "x=!", "B"}, {}},
        HintCase{{"A x=a!b ! B"},
                 {"(a \"!\" cut the value of setting \"x\" in two; to keep it whole, quote it: "
                  "x=\"a!b\")"}}));

}  // namespace
}  // namespace Corvel::Host
