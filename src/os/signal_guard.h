// SignalGuard puts a handler of its own in place of the dispositions of a
// set of signals while it is armed, and puts back the dispositions it
// replaced when it is disarmed or destroyed. It owns nothing but the saved
// dispositions.
//
// Signal dispositions belong to the whole process: one thread arms and
// disarms a guard, and two guards armed at the same time must not share a
// signal.

#ifndef NATJOIN_OS_SIGNAL_GUARD_H_
#define NATJOIN_OS_SIGNAL_GUARD_H_

#include <csignal>
#include <initializer_list>
#include <vector>

namespace natjoin::internal {

class SignalGuard {
 public:
  // Which dispositions Arm() replaces.
  enum class Scope {
    kAll,          // every one: the guard's handler always runs
    kDefaultOnly,  // only SIG_DFL: signals that are ignored or handled
                   // elsewhere keep their disposition
  };
  using Handler = void (*)(int signal_number, siginfo_t* info, void* context);

  // A guard, not yet armed, that installs `handler` for `signals` with
  // SA_SIGINFO and `flags`, and an empty mask.
  SignalGuard(std::initializer_list<int> signals, Handler handler, int flags,
              Scope scope);
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() { Disarm(); }

  // Installs the handler; does nothing when the guard is armed already.
  void Arm();

  // Puts back the dispositions Arm() found; does nothing when the guard is
  // not armed.
  void Disarm();

 private:
  const std::vector<int> signals_;
  const Handler handler_;
  const int flags_;
  const Scope scope_;
  bool armed_ = false;
  std::vector<struct sigaction> previous_;  // one for each of signals_
};

// Ends the process through `signal_number` as its default disposition does,
// for a handler that has done its part. Async-signal-safe.
void EndBySignal(int signal_number);

}  // namespace natjoin::internal

#endif  // NATJOIN_OS_SIGNAL_GUARD_H_
