/*
 * Looks up steps in a table keyed by event and source state; FSM shares one machine among callers
 * by loading the caller's state before each step.
 */
#include "cloud/util/fsm/fsm.h"

namespace zc::fsm {

Machine::Machine(std::string initial, std::vector<EventDesc> events, std::map<std::string, Callback> callbacks)
    : current_(std::move(initial)), callbacks_(std::move(callbacks)) {
  for (const auto& e : events) {
    // When two descriptions share an event and a source, the later Dst overwrites the earlier.
    for (const auto& src : e.Src) transitions_[{e.Name, src}] = e.Dst;
  }
}

bool Machine::Can(const std::string& event) const { return transitions_.contains({event, current_}); }

Error Machine::Event(const std::string& event) {
  auto it = transitions_.find({event, current_});
  if (it == transitions_.end()) {
    return NewError(fmt::format("event {} inappropriate in current state {}", event, current_));
  }
  if (auto cb = callbacks_.find(event); cb != callbacks_.end() && cb->second) {
    // current_ still holds the old state here, so a refusal leaves it unchanged.
    if (auto err = cb->second(event, current_, it->second); err) return err;
  }
  current_ = it->second;
  return {};
}

const Error& ErrWrongTransition() {
  static const Error& err = *new Error(NewError("wrong transition"));
  return err;
}

Result<std::string> FSM::DoTransitions(const std::string& current, const std::string& event) {
  // Held until the new state is copied into the result. The mutex is not recursive, so a callback
  // must not call DoTransitions on the same FSM.
  std::lock_guard lock(mu_);
  machine_.SetState(current);
  if (!machine_.Can(event)) {
    return Fail(Errorf("wrong event {} for status {} {}", event, current, ErrWrongTransition()));
  }
  if (auto err = machine_.Event(event); err) return Fail(Errorf("failed change state with error: {}", err));
  return machine_.Current();
}

}  // namespace zc::fsm
