// tests/support/child_process.h
//
// A program that a test runs as a process of its own, in a session of its own
// with no controlling terminal unless it is given one. Its standard output is
// read through a pipe; its standard input comes from a file or is empty; its
// standard error goes to a file, or stays the test's. Given a terminal, the
// child gets a fresh pseudo-terminal as its controlling terminal, standard
// input and (without a file for it) standard error, and the test plays the
// person at it. A child still running when the object goes is killed and
// waited for, and one whose starting thread dies is killed by the system (a
// program that changes its user, as squid does, loses that guard).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pcs::testing {

struct ChildOptions {
  std::string errorPath;  // standard error to this file (created or emptied)
  std::string inputPath;  // standard input from this file; empty: nothing
  bool terminal = false;  // a pseudo-terminal of its own (standard input then comes from it)
};

class ChildProcess {
 public:
  // Starts `program` (a path) with `arguments` after its name. Standard error
  // goes to the file `errorPath` (created or emptied) when one is given.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& errorPath = "");
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started (not found, not executable).
  bool Started() const { return id_ > 0; }
  int Id() const { return id_; }

  // The next line of standard output, without its LF. False at the end of the
  // output or when limitMs passed first.
  bool ReadLine(std::string* line, int limitMs = 5000);

  // The rest of standard output, up to its end. False when limitMs passed
  // first (what came is in `output` all the same).
  bool ReadAll(std::string* output, int limitMs = 5000);

  // Types the text at the child's terminal. False without a terminal.
  bool TypeAtTerminal(const std::string& text);
  // Reads what the child shows at its terminal until `text` has appeared
  // after the point the last wait ended at. False at the limit, or when the
  // terminal closed first.
  bool WaitForTerminal(const std::string& text, int limitMs = 5000);
  // Everything the child has shown at its terminal so far (read by the waits).
  const std::string& TerminalOutput() const { return shown_; }
  // Reads what the child still shows, for at most limitMs or until the
  // terminal closes.
  void DrainTerminal(int limitMs = 500);
  // Whether the terminal shows what is typed now: the child must leave it so.
  std::optional<bool> TerminalEchoes() const;

  // Sends a signal (SIGINT, SIGTERM, ...). False when the child has been
  // waited for already.
  bool Signal(int signalNumber);

  // Waits at most limitMs for the child to end: its exit status, or 128 plus
  // the number of the signal that ended it. Nothing while it still runs.
  std::optional<int> Wait(int limitMs = 5000);

 private:
  // Reads what is there from the terminal, waiting at most limitMs; false once
  // it has closed.
  bool ReadTerminal(int limitMs);

  int id_ = -1;
  int output_ = -1;
  std::string pending_;
  std::optional<int> status_;
  int terminal_ = -1;  // the pseudo-terminal's controlling end
  std::string terminalName_;
  std::string shown_;
  size_t seen_ = 0;  // how far the terminal waits have looked
};

}  // namespace pcs::testing
