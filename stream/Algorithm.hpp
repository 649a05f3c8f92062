// Corvel::Algorithm: the polymorphic base of node algorithms, over the tuple
// of their input types. A stream node owns its algorithm and deletes it
// through this base.
//
// Algorithm<std::tuple<>> is a source's base (FileStreamer's): it has no
// inputs. Algorithm<std::tuple<In...>> is a transform's: it holds one
// Input<In> per input, in order, which the stream node connects in its run
// (connectInputs) and which the algorithm reads in its produce step, on the
// turn of the consumer whose read asked for an element. A failed host call
// on an input throws InputFailure, which the node's callback turns back into
// the host's code.
//
// What a stream node asks of an algorithm Alg, with or without inputs: a
// constructor from Plugin::Settings&, open() (called once, in the node's
// run; a transform must not read its inputs there), and
// produce(Cache&), which pushes at most one element per call: none means the
// stream has ended. Alg::Output, if declared, is the value type of its
// outputs (CVPByteBlock, the default, or std::string).
#ifndef CORVEL_ALGORITHM_HPP
#define CORVEL_ALGORITHM_HPP

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "CorvelPluginInterface.h"
#include "StreamInput.hpp"

namespace Corvel {

template <class Inputs>
class Algorithm {
 public:
  Algorithm() = default;
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  virtual ~Algorithm() = default;
};

template <class In, class... Ins>
class Algorithm<std::tuple<In, Ins...>> {
 public:
  using Inputs = std::tuple<In, Ins...>;
  static constexpr std::size_t kInputCount = 1 + sizeof...(Ins);

  Algorithm() = default;
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  virtual ~Algorithm() = default;

  // Takes the iterator of every input of `node`, in order, from the node's
  // run: the host's code of the first that fails.
  CVPError connectInputs(CVPNode node) {
    return connectFrom(node, std::make_index_sequence<kInputCount>{});
  }

 protected:
  // Input I, of values of the I-th type of Inputs.
  template <std::size_t I>
  const Input<std::tuple_element_t<I, Inputs>>& input() const {
    return std::get<I>(inputs_);
  }

 private:
  template <std::size_t... I>
  CVPError connectFrom(CVPNode node, std::index_sequence<I...> /*unused*/) {
    CVPError code = CVP_SUCCESS;
    static_cast<void>(((code = std::get<I>(inputs_).connect(node, static_cast<std::uint32_t>(I)),
                        code == CVP_SUCCESS) &&
                       ...));
    return code;
  }

  std::tuple<Input<In>, Input<Ins>...> inputs_;
};

}  // namespace Corvel

#endif  // CORVEL_ALGORITHM_HPP
