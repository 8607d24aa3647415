#include "client/base/instrumentation.h"

#include <utility>

#include "client/base/logging.h"

namespace kobal {

// Out of line so that the class's virtual table lives in one object file.
TraceRecorder::~TraceRecorder() = default;

void Instrumentation::Initialize(std::shared_ptr<InstrumentationProvider> provider) {
  internal::InitializeLogger(std::weak_ptr<InstrumentationProvider>(provider));
}

void Instrumentation::Cleanup() { internal::DestroyLogger(); }

}  // namespace kobal
