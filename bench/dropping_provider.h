// The instrumentation provider the benchmarks log to: it takes each line and
// frees it, so lines cost what they cost a host and none reach the output.
#ifndef KOBAL_BENCH_DROPPING_PROVIDER_H_
#define KOBAL_BENCH_DROPPING_PROVIDER_H_

#include <benchmark/benchmark.h>

#include <memory>

#include "client/base/instrumentation.h"

namespace kobal_bench {

class DroppingProvider : public kobal::InstrumentationProvider {
 public:
  void Log(kobal::LogLevel, std::unique_ptr<char[]> line) override {
    benchmark::DoNotOptimize(line.get());
  }
  void RecordTraceEvent(const kobal::TraceEvent&) override {}
  void BeginFieldEvent(kobal::FieldEvent, uint64_t) override {}
  void EndFieldEvent(kobal::FieldEvent, bool, uint64_t) override {}
};

// Installs one provider for the whole binary: the logger takes its sink once.
inline void InstallDroppingProvider() {
  static const std::shared_ptr<DroppingProvider> provider = [] {
    auto created = std::make_shared<DroppingProvider>();
    kobal::Instrumentation::Initialize(created);
    return created;
  }();
}

}  // namespace kobal_bench

#endif  // KOBAL_BENCH_DROPPING_PROVIDER_H_
