// tests/support/child_process.h
//
// A program that a test runs as a process of its own. Its standard output is
// read line by line through a pipe; its standard error goes to a file, or
// stays the test's. A child still running when the object goes is killed and
// waited for, and one whose starting thread dies is killed by the system (a
// program that changes its user, as squid does, loses that guard).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pcs::testing {

class ChildProcess {
 public:
  // Starts `program` (a path) with `arguments` after its name. Standard error
  // goes to the file `errorPath` (created or emptied) when one is given.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& errorPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started (not found, not executable).
  bool Started() const { return id_ > 0; }
  int Id() const { return id_; }

  // The next line of standard output, without its LF. False at the end of the
  // output or when limitMs passed first.
  bool ReadLine(std::string* line, int limitMs = 5000);

  // Sends a signal (SIGINT, SIGTERM, ...). False when the child has been
  // waited for already.
  bool Signal(int signalNumber);

  // Waits at most limitMs for the child to end: its exit status, or 128 plus
  // the number of the signal that ended it. Nothing while it still runs.
  std::optional<int> Wait(int limitMs = 5000);

 private:
  int id_ = -1;
  int output_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace pcs::testing
