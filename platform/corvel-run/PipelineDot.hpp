// corvel-run --dot FILE: the pipeline as a graph in Graphviz's dot
// language, as a media framework's pipeline dumps are: each node with its
// name, type and settings, each link with its value type (and the
// conversion, if any) and, once the run is over, the values and bytes that
// crossed it, as its consumer counted them.
#ifndef CORVEL_PIPELINE_DOT_HPP
#define CORVEL_PIPELINE_DOT_HPP

#include <string>
#include <vector>

#include "Plan.hpp"
#include "Stream.hpp"

namespace Corvel::Host {

class PipelineDot {
 public:
  // Taken before the run, which takes the nodes' settings out of the plan.
  explicit PipelineDot(const Plan& plan);

  // The graph, with the figures of the nodes that ran: a link's are its
  // consumer's (a sink's elements, a transform's values in), over all its
  // inputs when it has several.
  std::string text(const std::vector<SinkStats>& sinks,
                   const std::vector<StreamStats>& streams) const;

 private:
  struct Node {
    std::string name;
    std::string label;  // its lines, escaped
    const char* style;
    std::size_t inputs;
  };
  struct Link {
    std::size_t from;
    std::size_t to;
    std::string type;  // "ByteBlock", "ByteBlock as CppString"
  };
  std::vector<Node> nodes_;
  std::vector<Link> links_;
};

}  // namespace Corvel::Host

#endif  // CORVEL_PIPELINE_DOT_HPP
