// Time, behind one interface, so that expiries, back-off and long waits are tested without waiting.
//
// The host builds its layers with the clock they are to read (the faces hand them Clock::system(),
// tests a fake they step). The plug-in cannot be handed one: the application that loads it knows
// nothing of ours, so the plug-in alone reads the process's clock below, which its tests replace.
#pragma once

#include <condition_variable>
#include <mutex>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since 1970-01-01 00:00 UTC: for what is stored, shown or compared with others' times.
  virtual double wallSeconds() = 0;
  // Seconds on a clock that never goes back: for deadlines and intervals.
  virtual double steadySeconds() = 0;
  // Waits with `lock` released until steadySeconds() reaches `deadline`, or until `changed` is
  // notified, or spuriously: callers look at their condition again.
  virtual void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, double deadline) = 0;
  // Waits `seconds` on the steady clock.
  virtual void sleepFor(double seconds) = 0;

  // The operating system's clocks.
  static Clock& system();
};

}  // namespace common

namespace common::clock {

// The plug-in's clock: the system's unless a test installed its own.
Clock& process();
// Wall seconds and sleeping on process().
double now();
void sleepFor(double seconds);

// Tests of the plug-in install a fake; nullptr restores the system clock. The host never calls
// this: its layers take the clock they are given.
void setSourceForTesting(Clock* source);

}  // namespace common::clock
