#include "client/common/metrics_delegate.h"

namespace kobal {

// Out of line so that the class's virtual table lives in one object file.
MetricsDelegate::~MetricsDelegate() = default;

}  // namespace kobal
