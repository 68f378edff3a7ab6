/*
 * Saves the current disposition of each guarded signal on arming, installs the handler where the
 * scope allows it, and writes the saved dispositions back on disarming.
 */
#include "os/signal_guard.h"

namespace natjoin::internal {

SignalGuard::SignalGuard(std::initializer_list<int> signals, Handler handler,
                         int flags, Scope scope)
    : signals_(signals),
      handler_(handler),
      flags_(flags),
      scope_(scope),
      previous_(signals_.size()) {}

void SignalGuard::Arm() {
  if (armed_) return;
  armed_ = true;
  struct sigaction action = {};
  action.sa_sigaction = handler_;
  action.sa_flags = SA_SIGINFO | flags_;
  ::sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], nullptr, &previous_[i]);
    // Under kDefaultOnly an ignored signal, as SIGHUP is under nohup, stays ignored.
    if (scope_ == Scope::kAll || previous_[i].sa_handler == SIG_DFL) {
      ::sigaction(signals_[i], &action, nullptr);
    }
  }
}

void SignalGuard::Disarm() {
  if (!armed_) return;
  armed_ = false;
  for (size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], &previous_[i], nullptr);
  }
}

// Raised inside the signal's own handler, the signal normally stays pending until that handler
// returns.
void EndBySignal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace natjoin::internal
