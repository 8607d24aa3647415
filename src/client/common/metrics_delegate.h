// The host's sink for metrics. kobal itself reports only failed assertions,
// through RecordAssertionId; the other record operations keep their places in
// the host-facing interface and do nothing.
#ifndef KOBAL_CLIENT_COMMON_METRICS_DELEGATE_H_
#define KOBAL_CLIENT_COMMON_METRICS_DELEGATE_H_

#include <cstdint>

#include "client/base/location.h"

namespace kobal {

// The host's metrics sink. Host code does not throw into kobal: a host's
// override returns normally.
class MetricsDelegate {
 public:
  MetricsDelegate() = default;
  virtual ~MetricsDelegate();

  virtual void RecordMetric01(int64_t /*value*/) {}
  virtual void RecordMetric02(int64_t /*value*/) {}
  virtual void RecordMetric03(int64_t /*value*/) {}
  virtual void RecordMetric04(int64_t /*value*/) {}
  virtual void RecordMetric05(int64_t /*value*/) {}
  virtual void RecordMetric06(int64_t /*value*/) {}
  virtual void RecordMetric07(int64_t /*value*/) {}
  virtual void RecordMetric08(int64_t /*value*/) {}
  virtual void RecordMetric09(int64_t /*value*/) {}
  virtual void RecordMetric10(int64_t /*value*/) {}
  virtual void RecordMetric11(int64_t /*value*/) {}
  virtual void RecordMetric12(int64_t /*value*/) {}
  virtual void RecordMetric13(int64_t /*value*/) {}
  virtual void RecordMetric14(int64_t /*value*/) {}
  // Never called by kobal.
  virtual void RecordAssertion(const Location& /*location*/) {}
  // Called once per failed assertion, before its ERROR line.
  virtual void RecordAssertionId(uint32_t /*id*/) {}
  virtual void RecordMetric17(int64_t /*value*/) {}
  virtual void RecordMetric18(int64_t /*value*/) {}
  virtual void RecordMetric19(int64_t /*value*/) {}
  virtual void RecordMetric20(int64_t /*value*/) {}
  virtual void RecordMetric21(int64_t /*value*/) {}
  virtual void RecordMetric22(int64_t /*value*/) {}
  virtual void RecordMetric23(int64_t /*value*/) {}
  virtual void RecordMetric24(int64_t /*value*/) {}
  virtual void RecordMetric25(int64_t /*value*/) {}
  virtual void RecordMetric26(int64_t /*value*/) {}
  virtual void RecordMetric27(int64_t /*value*/) {}
  virtual void RecordMetric28(int64_t /*value*/) {}
  virtual void RecordMetric29(int64_t /*value*/) {}
  virtual void RecordMetric30(int64_t /*value*/) {}
  virtual void RecordMetric31(int64_t /*value*/) {}
  virtual void RecordMetric32(int64_t /*value*/) {}
  virtual void RecordMetric33(int64_t /*value*/) {}
  virtual void RecordMetric34(int64_t /*value*/) {}
  virtual void RecordMetric35(int64_t /*value*/) {}
  virtual void RecordMetric36(int64_t /*value*/) {}
  virtual void RecordMetric37(int64_t /*value*/) {}
  virtual void RecordMetric38(int64_t /*value*/) {}
  virtual void RecordMetric39(int64_t /*value*/) {}
  virtual void RecordMetric40(int64_t /*value*/) {}
  virtual void RecordMetric41(int64_t /*value*/) {}
  virtual void RecordMetric42(int64_t /*value*/) {}
  virtual void RecordMetric43(int64_t /*value*/) {}
  virtual void RecordMetric44(int64_t /*value*/) {}
  virtual void RecordMetric45(int64_t /*value*/) {}
  virtual void RecordMetric46(int64_t /*value*/) {}
  virtual void RecordMetric47(int64_t /*value*/) {}
  virtual void RecordMetric48(int64_t /*value*/) {}
  virtual void RecordMetric49(int64_t /*value*/) {}
  virtual void RecordMetric50(int64_t /*value*/) {}
  virtual void RecordMetric51(int64_t /*value*/) {}
  virtual void RecordMetric52(int64_t /*value*/) {}
  virtual void RecordMetric53(int64_t /*value*/) {}
  virtual void RecordMetric54(int64_t /*value*/) {}
  virtual void RecordMetric55(int64_t /*value*/) {}
  virtual void RecordMetric56(int64_t /*value*/) {}
  virtual void RecordMetric57(int64_t /*value*/) {}
  virtual void RecordMetric58(int64_t /*value*/) {}
  virtual void RecordMetric59(int64_t /*value*/) {}
  virtual void RecordMetric60(int64_t /*value*/) {}
  virtual void RecordMetric61(int64_t /*value*/) {}
  virtual void RecordMetric62(int64_t /*value*/) {}
  virtual void RecordMetric63(int64_t /*value*/) {}
  virtual void RecordMetric64(int64_t /*value*/) {}
  virtual void RecordMetric65(int64_t /*value*/) {}
  virtual void RecordMetric66(int64_t /*value*/) {}
  virtual void RecordMetric67(int64_t /*value*/) {}
  virtual void RecordMetric68(int64_t /*value*/) {}
  virtual void RecordMetric69(int64_t /*value*/) {}
  virtual void RecordMetric70(int64_t /*value*/) {}
  virtual void RecordMetric71(int64_t /*value*/) {}
  virtual void RecordMetric72(int64_t /*value*/) {}
  virtual void RecordMetric73(int64_t /*value*/) {}

  bool trap_on_assertion() const { return trap_on_assertion_; }
  // For debugging: makes a failed assertion stop in an attached debugger.
  void set_trap_on_assertion(bool trap) { trap_on_assertion_ = trap; }

 protected:
  bool enabled_ = true;
  bool trap_on_assertion_ = false;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_COMMON_METRICS_DELEGATE_H_
