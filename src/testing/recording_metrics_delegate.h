#ifndef KOBAL_TESTING_RECORDING_METRICS_DELEGATE_H_
#define KOBAL_TESTING_RECORDING_METRICS_DELEGATE_H_

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "client/common/metrics_delegate.h"

namespace kobal {
namespace testing {

// A MetricsDelegate that keeps the identifiers of failed assertions. A test
// can hook each call, for example to see what was logged before it.
class RecordingMetricsDelegate : public MetricsDelegate {
 public:
  void RecordAssertionId(uint32_t id) override {
    assertion_ids_.push_back(id);
    if (on_assertion_) on_assertion_(id);
  }

  const std::vector<uint32_t>& assertion_ids() const { return assertion_ids_; }
  void set_on_assertion(std::function<void(uint32_t)> hook) { on_assertion_ = std::move(hook); }

 private:
  std::vector<uint32_t> assertion_ids_;
  std::function<void(uint32_t)> on_assertion_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_RECORDING_METRICS_DELEGATE_H_
