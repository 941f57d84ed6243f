// A call to a function object that the caller owns and keeps alive for as
// long as the callback is used: no allocation and no exception, unlike
// std::function (the kit reports its failures as codes).
#pragma once

#include <type_traits>

template <class Signature>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cv_t<F>, Callback>)
      Callback(F& function)  // NOLINT: implicit by design, as std::function's
      : object_(&function),
        call_([](void* object, Args... args) -> R { return (*static_cast<F*>(object))(args...); }) {}

  explicit operator bool() const { return call_ != nullptr; }
  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};
