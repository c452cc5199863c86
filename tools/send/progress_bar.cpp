/*
 * Draws a progress bar over itself on one line of a stream. Update decides whether it is time to
 * draw, Line makes the text, and Clear blanks it. The width of the last drawing is shared by
 * Update and Clear, and 0 means that nothing is drawn.
 */
#include "tools/send/progress_bar.h"

namespace pcs::tools {
namespace {

constexpr int kBarCells = 20;

}  // namespace

std::string ByteCountText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* const units[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so 2048 GiB is shown as "2048.0 GiB". 10240 bytes take no pass and
  // give "10.0 KiB".
  while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

ProgressBar::ProgressBar(bool enabled, std::FILE* stream) : enabled_(enabled), stream_(stream) {}

std::string ProgressBar::Line(uint32_t done, uint32_t total) {
  if (total == 0) return ByteCountText(done) + " received";
  // Held to total, so the bar cannot overrun its 20 cells. The 64-bit type keeps the products
  // below from overflowing: 10240 of 20480 gives 10 cells and 50 percent.
  const uint64_t shown = done < total ? done : total;
  const auto cells = static_cast<int>(shown * kBarCells / total);
  const auto percent = static_cast<int>(shown * 100 / total);
  std::string line = "[";
  line.append(static_cast<size_t>(cells), '#');
  line.append(static_cast<size_t>(kBarCells - cells), '.');
  char numbers[16];
  std::snprintf(numbers, sizeof numbers, "] %3d%%  ", percent);
  return line + numbers + ByteCountText(shown) + " of " + ByteCountText(total);
}

void ProgressBar::Update(uint32_t done, uint32_t total) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // The first block only starts the clock, so a short reply draws nothing.
  if (!started_) {
    started_ = true;
    firstBlock_ = now;
    return;
  }
  if (now - firstBlock_ < std::chrono::milliseconds(kShowAfterMs)) return;
  // The first drawing does not wait for the redraw interval, as lastDrawn_ has no meaning before
  // it.
  if (drawnWidth_ != 0 && now - lastDrawn_ < std::chrono::milliseconds(kRedrawMs)) return;
  lastDrawn_ = now;
  const std::string line = Line(done, total);
  // A shorter line than the last one covers the rest of it with spaces.
  std::string text = "\r" + line;
  if (line.size() < drawnWidth_) text.append(drawnWidth_ - line.size(), ' ');
  drawnWidth_ = line.size();
  std::fputs(text.c_str(), stream_);
  std::fflush(stream_);
}

void ProgressBar::Clear() {
  if (drawnWidth_ == 0) return;
  std::fputs(("\r" + std::string(drawnWidth_, ' ') + "\r").c_str(), stream_);
  std::fflush(stream_);
  drawnWidth_ = 0;
}

}  // namespace pcs::tools
