// A MetricsDelegate that keeps the identifiers of failed assertions.
#ifndef KOBAL_TESTING_RECORDING_METRICS_DELEGATE_H_
#define KOBAL_TESTING_RECORDING_METRICS_DELEGATE_H_

#include <cstdint>
#include <vector>

#include "client/common/metrics_delegate.h"

namespace kobal {
namespace testing {

class RecordingMetricsDelegate : public MetricsDelegate {
 public:
  void RecordAssertionId(uint32_t id) override { assertion_ids.push_back(id); }

  std::vector<uint32_t> assertion_ids;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_RECORDING_METRICS_DELEGATE_H_
