// A small finite-state machine (named states, events with source and destination states, an
// optional callback per event) and FSM, which makes one step of a shared machine safe for
// concurrent requests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace zc::fsm {

struct EventDesc {
  std::string Name;
  std::vector<std::string> Src;
  std::string Dst;
};

// Runs before an event changes the state; an error refuses the event.
using Callback = std::function<Error(const std::string& event, const std::string& from, const std::string& to)>;

class Machine {
 public:
  Machine(std::string initial, std::vector<EventDesc> events, std::map<std::string, Callback> callbacks = {});

  const std::string& Current() const { return current_; }
  // Sets the state without running callbacks.
  void SetState(std::string state) { current_ = std::move(state); }
  bool Can(const std::string& event) const;
  // Fires the event: "event %s inappropriate in current state %s" when it cannot, the
  // callback's error when it refuses.
  Error Event(const std::string& event);

 private:
  std::string current_;
  std::map<std::pair<std::string, std::string>, std::string> transitions_;  // (event, src) -> dst
  std::map<std::string, Callback> callbacks_;
};

// "wrong transition".
const Error& ErrWrongTransition();

class FSM {
 public:
  explicit FSM(Machine machine) : machine_(std::move(machine)) {}

  // Under one lock: sets the current state, fires the event when it can, and returns the new
  // state. Errors: "failed change state with error: %w" when the machine refuses;
  // "wrong event %s for status %s %w" with ErrWrongTransition when the event cannot fire.
  Result<std::string> DoTransitions(const std::string& current, const std::string& event);

 private:
  std::mutex mu_;
  Machine machine_;
};

}  // namespace zc::fsm
