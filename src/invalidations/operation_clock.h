// Which operation of a push client is the latest, and which run.
#ifndef KOBAL_INVALIDATIONS_OPERATION_CLOCK_H_
#define KOBAL_INVALIDATIONS_OPERATION_CLOCK_H_

#include <cstdint>

namespace kobal {
namespace invalidations {

// The one record of which operation is the latest. The Tolm client begins
// an operation for each Initialize, Connect and PurgeAuthData; its owner
// begins a run for each Start, Restart and PurgeAuthData the host asks for,
// which is an operation too. Whatever an operation or a run leaves under
// way (a continuation, the next request of a chain, a completion that would
// change the state) asks here, when it comes, whether it is still the
// latest, and gives way otherwise: a host answers a request whenever the
// reply comes, also inside a call made for a later operation.
//
// Single-threaded, as its owners are. The Tolm client owns it and shares it
// with its transport, whose request completions may outlive both.
class OperationClock {
 public:
  // Begins an operation and returns its number.
  int64_t Begin() { return ++latest_; }
  // Begins a run, and with it an operation; returns the run's number.
  int64_t BeginRun() { return run_ = Begin(); }

  // The number of the latest operation.
  int64_t latest() const { return latest_; }
  bool IsLatest(int64_t operation) const { return operation == latest_; }
  // The number of the run under way.
  int64_t run() const { return run_; }
  bool IsCurrentRun(int64_t run) const { return run == run_; }

 private:
  int64_t latest_ = 0;
  int64_t run_ = 0;
};

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_OPERATION_CLOCK_H_
