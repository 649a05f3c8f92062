// The launch-line syntax of corvel-run:
//
//   pipeline := chain { chain }
//   chain    := start { "!" target }
//   start    := element | reference
//   target   := element | reference
//   element  := TYPE { KEY=VALUE }
//   reference:= NAME "." [OUTPUT]
//
// Elements and "!" are separated by white space ("!" needs none). A value may
// be written in double quotes to hold spaces or "!"; inside quotes a
// backslash escapes a double quote or a backslash. The setting name=N names
// a node (otherwise it is named after its type and a count, "Printer0", the
// lowest count that no other node has). A reference N. at the start of a
// chain continues from node N's output (N.K: its output K); after "!" it
// feeds node N's next free input. `A ! B` feeds A's output 0 into B's next
// free input, so one output may feed several consumers. A node type right
// after a node (no "!") starts a new chain.
#ifndef CORVEL_PIPELINE_HPP
#define CORVEL_PIPELINE_HPP

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Corvel::Host {

// A command line the user must fix; corvel-run exits with code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElementSpec {
  std::string typeName;
  std::string name;  // given or generated, unique in the pipeline
  std::vector<std::pair<std::string, std::string>> settings;  // in the given order
};

struct LinkSpec {
  std::size_t from;      // element index
  std::uint32_t output;  // of `from`
  std::size_t to;        // element index; its next free input
};

struct PipelineSpec {
  std::vector<ElementSpec> elements;
  std::vector<LinkSpec> links;  // in the order written
  // Lines that may explain an error in the pipeline: a "!" that seems to
  // have cut a setting's value in two, or to have been taken into one.
  // Every UsageError about the pipeline ends with them.
  std::vector<std::string> hints;
  // Per element: it starts a chain right after another node (its type or
  // its last setting), with no "!" between them, so that a "!" may be
  // missing there (missingLinkHint in Plan.hpp).
  std::vector<bool> startsAfterNode;
};

// Throws UsageError naming the offending word.
PipelineSpec parsePipeline(std::string_view text);

// `message`, then each of the pipeline's hints on a line of its own.
std::string withHints(std::string message, const PipelineSpec& pipeline);

// The node types that `pipeline` names, each once, in the order first named.
std::vector<std::string> nodeTypesOf(const PipelineSpec& pipeline);

// The pipeline's text from its words on a command line: one word as it is;
// several joined by spaces, each word of the form KEY=VALUE (KEY of letters,
// digits, '_' and '-') taken as one setting whose value is the rest of the
// word, spaces, '!' and quotes included, as the shell handed it over.
std::string joinedWords(const std::vector<std::string>& words);

}  // namespace Corvel::Host

#endif  // CORVEL_PIPELINE_HPP
