// A queue publisher for tests that keeps every message published, in order; one subject can be
// made to refuse its messages.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/queue/queue.h"

namespace zc::testing {

class KeptQueue final : public queue::Publisher {
 public:
  struct Message {
    std::string subject, body;
  };
  Error PublishEventJSON(const Context&, std::string_view subject, std::string_view body) override {
    std::function<void(const Message&)> seen;
    {
      std::lock_guard lock(mu_);
      if (!failing_.empty() && failing_ == subject) return NewError("publish refused");
      messages_.push_back({std::string(subject), std::string(body)});
      seen = on_publish_;
    }
    if (seen) seen(Message{std::string(subject), std::string(body)});
    return {};
  }
  // Called with each message as it is published, on the publisher's thread (to look at the state
  // of things at that moment).
  void OnPublish(std::function<void(const Message&)> fn) {
    std::lock_guard lock(mu_);
    on_publish_ = std::move(fn);
  }
  // The messages of one subject, in the order published.
  std::vector<Message> On(std::string_view subject) const {
    std::lock_guard lock(mu_);
    std::vector<Message> out;
    for (const auto& m : messages_) {
      if (m.subject == subject) out.push_back(m);
    }
    return out;
  }
  // Every message as "subject body" lines, for a failure's text.
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& m : messages_) out += m.subject + " " + m.body + "\n";
    return out;
  }
  void Fail(std::string subject) {
    std::lock_guard lock(mu_);
    failing_ = std::move(subject);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::string failing_;
  std::function<void(const Message&)> on_publish_;
};

}  // namespace zc::testing
