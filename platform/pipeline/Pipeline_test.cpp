#include "Pipeline.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Corvel::Host {
namespace {

// "Type#name{k=v,...}" per element, then "from.output>to" per link.
std::string render(const PipelineSpec& pipeline) {
  std::string text;
  for (const ElementSpec& element : pipeline.elements) {
    text.append(element.typeName).append("#").append(element.name).append("{");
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

class ParsesPipeline : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsesPipeline, IntoElementsAndLinks) {
  EXPECT_EQ(render(parsePipeline(GetParam().text)), GetParam().expected);
}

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
  try {
    const PipelineSpec pipeline = parsePipeline(GetParam().text);
    FAIL() << "parsed as " << render(pipeline);
  } catch (const UsageError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().expected);
  }
}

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

}  // namespace
}  // namespace Corvel::Host
