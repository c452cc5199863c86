/*
 * Checks how ListenerList passes a state to its registered listeners. The logging listeners share
 * one vector, so its contents show who was called, in what order and with which state. Other cases
 * make a registration fail for lack of memory, or let a listener throw in the middle of a
 * notification.
 */
#include "pcs/env/listener_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pcs/common/allocation.h"
#include "pcs/env/connection_listener.h"

namespace pcs {
namespace {

// Writes "<name><state>" into a log shared by several listeners.
class LoggingListener : public ConnectionListener {
 public:
  LoggingListener(const char* name, std::vector<std::string>* log, int32_t answer)
      : name_(name), log_(log), answer_(answer) {}

  int32_t Notify(ListenerList* sender, int32_t* state) override {
    lastSender = sender;
    log_->push_back(name_ + std::to_string(*state));
    return answer_;
  }

  ListenerList* lastSender = nullptr;

 private:
  std::string name_;
  // Not owned: the log has to outlive the listener and every notification sent to it.
  std::vector<std::string>* log_;
  int32_t answer_;
};

class ThrowingListener : public ConnectionListener {
 public:
  int32_t Notify(ListenerList*, int32_t*) override { throw std::runtime_error("listener"); }
};

TEST(ListenerList, NotifiesEveryListenerInTheOrderAdded) {
  std::vector<std::string> log;
  LoggingListener a("a", &log, 1), b("b", &log, 0), c("c", &log, -5);
  ListenerList list;
  // A null state does no harm here because the list itself does not read it; a LoggingListener
  // would dereference it.
  EXPECT_EQ(list.NotifyAll(nullptr), 1);  // nobody to call
  EXPECT_EQ(list.Add(&a), 1);
  EXPECT_EQ(list.Add(&b), 1);
  EXPECT_EQ(list.Add(nullptr), 0);
  EXPECT_EQ(list.Add(&c), 1);
  int32_t state = 1;
  // The answers (1, 0, -5) change nothing.
  EXPECT_EQ(list.NotifyAll(&state), 1);
  state = 0;
  EXPECT_EQ(list.NotifyAll(&state), 1);
  // Each round finishes before the next begins, and the refused null listener leaves no gap
  // between b and c.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "c1", "a0", "b0", "c0"}));
  EXPECT_EQ(a.lastSender, &list);
  EXPECT_EQ(c.lastSender, &list);
}

TEST(ListenerList, ListenerThatCannotBeListedIsNotCalled) {
  std::vector<std::string> log;
  LoggingListener a("a", &log, 1), b("b", &log, 1);
  ListenerList list;
  ASSERT_EQ(list.Add(&a), 1);
  FailAllocationAfter(0);
  EXPECT_EQ(list.Add(&b), 0);
  // Lifts the forced failure, so the notification below runs under normal conditions.
  FailAllocationAfter(-1);
  int32_t state = 0;
  list.NotifyAll(&state);
  EXPECT_EQ(log, (std::vector<std::string>{"a0"}));
}

// A listener that throws leaves the list usable: its lock is given back.
TEST(ListenerList, ThrowingListenerLeavesTheListUsable) {
  std::vector<std::string> log;
  ThrowingListener thrower;
  LoggingListener a("a", &log, 1);
  ListenerList list;
  ASSERT_EQ(list.Add(&thrower), 1);
  int32_t state = 1;
  // The exception must reach the caller of NotifyAll and not be swallowed on the way.
  EXPECT_THROW(list.NotifyAll(&state), std::runtime_error);
  EXPECT_EQ(list.Add(&a), 1);
}

}  // namespace
}  // namespace pcs
