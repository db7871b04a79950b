// A process-private lock, re-entrant for its holder: the holder may Enter again without
// blocking and must Leave once per Enter. Enter blocks without limit; neither call fails in
// correct code. Construction and destruction must not overlap other calls.
//
//   CLockSection lock_;
//   void CUdpPort::Something() {
//     CLockSectionGuard hold(lock_);   // Enter() now, Leave() at the end of the scope
//     ...
//   }
#ifndef PORT_KIT_CLOCKSECTION_H
#define PORT_KIT_CLOCKSECTION_H

#include "Port/Platform/RecursiveMutex.h"

class CLockSection {
 public:
  CLockSection();
  ~CLockSection();
  CLockSection(const CLockSection&) = delete;
  CLockSection& operator=(const CLockSection&) = delete;

  void Enter();
  void Leave();

 private:
  port::platform::RecursiveMutex mutex_;
};

// Holds a CLockSection for one scope. [[nodiscard]] makes a guard that is never named
// (`CLockSectionGuard(lock_);`, which would lock for no time) draw a warning.
class CLockSectionGuard {
 public:
  [[nodiscard]] explicit CLockSectionGuard(CLockSection& section);
  ~CLockSectionGuard();
  CLockSectionGuard(const CLockSectionGuard&) = delete;
  CLockSectionGuard& operator=(const CLockSectionGuard&) = delete;

 private:
  CLockSection& section_;
};

#endif  // PORT_KIT_CLOCKSECTION_H
