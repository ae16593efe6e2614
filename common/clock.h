// Wall time and sleeping, behind one seam so that expiries and long waits are tested without waiting.
#pragma once

namespace common::clock {

// Seconds since 1970-01-01 00:00 UTC.
double now();
void sleepFor(double seconds);

class Source {
 public:
  virtual ~Source() = default;
  virtual double now() = 0;
  virtual void sleepFor(double seconds) = 0;
};

// Tests install a fake; nullptr restores the system clock. Not for production code.
void setSourceForTesting(Source* source);

}  // namespace common::clock
