// tools/send/progress_bar.h
//
// A bar on standard error that shows how much of a long reply has come. It is
// drawn only when it is enabled (pcs-send enables it when standard error is a
// terminal), only once a reply has been arriving for kShowAfterMs, and at most
// once every kRedrawMs; Clear takes it away again. One thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pcs::tools {

class ProgressBar {
 public:
  static constexpr int kShowAfterMs = 250;
  static constexpr int kRedrawMs = 100;

  ProgressBar(bool enabled, std::FILE* stream);

  // Another block has come: done of total bytes so far.
  void Update(uint32_t done, uint32_t total);
  // Takes the bar off its line, when one is drawn.
  void Clear();

  // The bar's text for done of total bytes, as
  // "[##########..........]  50%  10.0 KiB of 20.0 KiB"; a total of 0 (not
  // known) gives the count alone.
  static std::string Line(uint32_t done, uint32_t total);

 private:
  using Clock = std::chrono::steady_clock;

  const bool enabled_;
  std::FILE* const stream_;
  bool started_ = false;
  Clock::time_point firstBlock_;
  Clock::time_point lastDrawn_;
  size_t drawnWidth_ = 0;
};

// A byte count for people: "512 B", "10.0 KiB", "3.5 MiB", "1.2 GiB".
std::string ByteCountText(uint64_t bytes);

}  // namespace pcs::tools
