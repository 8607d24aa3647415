// Type-erased closures that bind a plain function pointer (or a member
// function of a shared object) to copies of its leading arguments. Posted
// tasks are built from these: one allocation holds the invoker, its reference
// count and the bound arguments, and every std::function made from it shares
// that one invoker.
#ifndef KOBAL_CLIENT_BASE_CLOSURE_H_
#define KOBAL_CLIENT_BASE_CLOSURE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kobal {
namespace internal {

template <typename Signature>
class FunctionInvoker;

// An abstract call of the given signature.
template <typename R, typename... Args>
class FunctionInvoker<R(Args...)> {
 public:
  virtual ~FunctionInvoker() = default;
  virtual R Invoke(Args... args) = 0;
};

template <typename Signature, typename FunctionPointer, typename... Bound>
class FunctionInvokerImpl;

// Calls `function` with the stored arguments first, then the call's own.
// Stored arguments are handed over as const lvalues: a by-reference parameter
// sees the stored object, a by-value parameter gets a fresh copy, and nothing
// can change what is stored, so the invoker can run any number of times.
template <typename R, typename... Args, typename FunctionPointer, typename... Bound>
class FunctionInvokerImpl<R(Args...), FunctionPointer, Bound...> final
    : public FunctionInvoker<R(Args...)> {
 public:
  template <typename... BoundArgs>
  explicit FunctionInvokerImpl(FunctionPointer function, BoundArgs&&... bound)
      : function_(function), bound_(std::forward<BoundArgs>(bound)...) {}

  R Invoke(Args... args) override {
    return Call(std::index_sequence_for<Bound...>(), std::forward<Args>(args)...);
  }

 private:
  template <size_t... I>
  R Call(std::index_sequence<I...>, Args&&... args) {
    return function_(std::as_const(std::get<I>(bound_))..., std::forward<Args>(args)...);
  }

  FunctionPointer function_;
  std::tuple<Bound...> bound_;
};

// Calls a member function on a shared target with bound leading arguments.
template <typename Signature, typename Target, typename Method, typename... Bound>
class MethodInvokerImpl;

template <typename R, typename... Args, typename Target, typename Method, typename... Bound>
class MethodInvokerImpl<R(Args...), Target, Method, Bound...> final
    : public FunctionInvoker<R(Args...)> {
 public:
  template <typename... BoundArgs>
  MethodInvokerImpl(std::shared_ptr<Target> target, Method method, BoundArgs&&... bound)
      : target_(std::move(target)), method_(method), bound_(std::forward<BoundArgs>(bound)...) {}

  R Invoke(Args... args) override {
    return Call(std::index_sequence_for<Bound...>(), std::forward<Args>(args)...);
  }

 private:
  template <size_t... I>
  R Call(std::index_sequence<I...>, Args&&... args) {
    return ((*target_).*method_)(std::as_const(std::get<I>(bound_))...,
                                 std::forward<Args>(args)...);
  }

  std::shared_ptr<Target> target_;
  Method method_;
  std::tuple<Bound...> bound_;
};

// The callable a Function converts to: it holds only the shared invoker.
template <typename Signature>
struct FunctionCaller;

template <typename R, typename... Args>
struct FunctionCaller<R(Args...)> {
  R operator()(Args... args) const { return invoker->Invoke(std::forward<Args>(args)...); }
  std::shared_ptr<FunctionInvoker<R(Args...)>> invoker;
};

template <typename Signature>
class Function;

// A value holding one shared invoker. It converts to a std::function whose
// copies all share that invoker and its bound arguments.
template <typename R, typename... Args>
class Function<R(Args...)> {
 public:
  using Invoker = FunctionInvoker<R(Args...)>;

  explicit Function(std::shared_ptr<Invoker> invoker) : invoker_(std::move(invoker)) {}

  // Deliberately not callable itself, so that std::function's converting
  // constructor stays out of the way of these conversions.
  operator std::function<R(Args...)>() const& { return Caller{invoker_}; }
  operator std::function<R(Args...)>() && { return Caller{std::move(invoker_)}; }

  const std::shared_ptr<Invoker>& invoker() const { return invoker_; }

 private:
  using Caller = FunctionCaller<R(Args...)>;

  std::shared_ptr<Invoker> invoker_;
};

// Binds `function` to decayed copies of `bound`; the result takes the
// remaining arguments of `Signature`.
template <typename Signature, typename FunctionPointer, typename... BoundArgs>
Function<Signature> BindFunction(FunctionPointer function, BoundArgs&&... bound) {
  using Impl = FunctionInvokerImpl<Signature, FunctionPointer, std::decay_t<BoundArgs>...>;
  return Function<Signature>(std::make_shared<Impl>(function, std::forward<BoundArgs>(bound)...));
}

// Binds `method` of the shared `target` to decayed copies of `bound`.
template <typename Signature, typename Target, typename Method, typename... BoundArgs>
Function<Signature> BindMethod(std::shared_ptr<Target> target, Method method,
                               BoundArgs&&... bound) {
  using Impl = MethodInvokerImpl<Signature, Target, Method, std::decay_t<BoundArgs>...>;
  return Function<Signature>(
      std::make_shared<Impl>(std::move(target), method, std::forward<BoundArgs>(bound)...));
}

}  // namespace internal
}  // namespace kobal

#if defined(__GLIBCXX__)
// libstdc++ keeps a callable inside the std::function itself only when the
// callable may be moved by copying its bytes. It assumes that of trivially
// copyable types alone and lets users declare it for others. A shared
// pointer may be moved so; declaring it keeps the caller in the std::function
// and spares every posted task a second allocation.
namespace std {
template <typename Signature>
struct __is_location_invariant<kobal::internal::FunctionCaller<Signature>> : true_type {};
}  // namespace std
#endif

#endif  // KOBAL_CLIENT_BASE_CLOSURE_H_
