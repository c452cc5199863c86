// The text of pcs-send's progress bar.
#include "tools/send/progress_bar.h"

#include <gtest/gtest.h>

namespace pcs::tools {
namespace {

// Pins the bar's exact text: twenty cells of five percent, so 1024 of 2048 fills ten, and a total
// of 0 leaves just the size, 5000 / 1024 = 4.9 KiB.
TEST(ProgressBar, Line) {
  EXPECT_EQ(ProgressBar::Line(0, 2048), "[....................]   0%  0 B of 2.0 KiB");
  EXPECT_EQ(ProgressBar::Line(1024, 2048), "[##########..........]  50%  1.0 KiB of 2.0 KiB");
  EXPECT_EQ(ProgressBar::Line(3u << 30, 3u << 30),
            "[####################] 100%  3.0 GiB of 3.0 GiB");
  EXPECT_EQ(ProgressBar::Line(5000, 0), "4.9 KiB received") << "no length announced";
}

}  // namespace
}  // namespace pcs::tools
