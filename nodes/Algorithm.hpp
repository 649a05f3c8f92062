// Corvel::Algorithm: the polymorphic base of node algorithms, over the tuple
// of their input types. A stream node owns its algorithm and deletes it
// through this base.
#ifndef CORVEL_ALGORITHM_HPP
#define CORVEL_ALGORITHM_HPP

namespace Corvel {

template <class Inputs>
class Algorithm {
 public:
  Algorithm() = default;
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  virtual ~Algorithm() = default;
};

}  // namespace Corvel

#endif  // CORVEL_ALGORITHM_HPP
