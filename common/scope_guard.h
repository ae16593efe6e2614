// Runs a function when the scope it guards is left, however it is left, unless dismissed first.
#pragma once

#include <utility>

namespace common {

template <typename Function>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Function function) : function_(std::move(function)) {}
  ~ScopeGuard() {
    if (armed_) function_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The work went well: nothing is left to undo.
  void dismiss() { armed_ = false; }

 private:
  Function function_;
  bool armed_ = true;
};

template <typename Function>
ScopeGuard(Function) -> ScopeGuard<Function>;

}  // namespace common
