// Display limits and PNG bodies of the image route.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "png_encode.h"

namespace camserver {
namespace {

// A default Decoded, with width 0 and no bytes, stands for a file that could not be read. Both
// failure paths of decode() return one, so the ASSERT on the width stops the test before any bytes
// are compared.
struct Decoded {
  int width = 0, height = 0, depth = 0;
  std::vector<std::uint8_t> bytes;  // 16-bit samples big-endian as in the file
};

Decoded decode(const std::string& file, int depth) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng's simplified API wants the struct zeroed and the version set before the first call.
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return d;
  img.format = depth == 16 ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_GRAY;
  // PNG_IMAGE_SIZE works from the format as well as the width and height, so the format has to be
  // chosen first: a 4 x 2 image needs 8 bytes as GRAY and 16 as LINEAR_Y.
  d.bytes.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.bytes.data(), 0, nullptr)) return Decoded{};
  d.width = static_cast<int>(img.width);
  d.height = static_cast<int>(img.height);
  d.depth = depth;
  return d;
}

TEST(DisplayLimits, MatchThePagesPercentiles) {
  std::vector<std::uint16_t> ramp(1000);
  std::iota(ramp.begin(), ramp.end(), std::uint16_t{100});  // 100 .. 1099
  const std::vector<std::uint16_t> flat(50, 7);
  struct Case {
    const std::vector<std::uint16_t>* pixels;
    double low, high;
    int lo, hi;
  };
  // For the ramp, 0.5 % of 1000 pixels is the 5th smallest, 100 + 4 = 104. At 50 and 50 both
  // limits fall on the 500th value, 599, and the upper one moves up to 600.
  const Case cases[] = {
      {&ramp, 0.5, 99.5, 104, 1094},  // 5th and 995th smallest values
      {&ramp, 0, 100, 100, 1099},
      {&ramp, 50, 50, 599, 600},      // equal limits are kept one apart
      {&ramp, -5, 200, 100, 1099},    // percentages are clamped
      {&flat, 0.5, 99.5, 7, 8},
  };
  for (const Case& k : cases) {
    DisplayLimits lim = percentile_limits(k.pixels->data(), k.pixels->size(), k.low, k.high);
    EXPECT_EQ(lim.lo, k.lo) << k.low << " " << k.high;
    EXPECT_EQ(lim.hi, k.hi) << k.low << " " << k.high;
  }
  // No pixels at all, with a null pointer, still gives an upper limit of 1.
  EXPECT_EQ(percentile_limits(nullptr, 0, 0.5, 99.5).hi, 1);
}

TEST(PngBodies, EightBitsAreScaledBetweenTheLimitsAndSixteenKeepTheCounts) {
  const int w = 4, h = 2;
  const std::vector<std::uint16_t> px = {0, 100, 150, 200, 300, 65535, 125, 175};
  std::string err;
  const std::string png8 = encode_png8(px.data(), w, h, DisplayLimits{100, 200}, kDefaultPngLevel, &err);
  ASSERT_FALSE(png8.empty()) << err;
  Decoded d8 = decode(png8, 8);
  ASSERT_EQ(d8.width, w);
  ASSERT_EQ(d8.height, h);
  // With limits 100 and 200, 125 becomes 25 * 255 / 100 = 63.75, rounded to 64, and 150 becomes
  // 127.5, rounded to 128. Counts at or below 100 give 0, those at or above 200 give 255.
  const std::vector<std::uint8_t> want8 = {0, 0, 128, 255, 255, 255, 64, 191};
  EXPECT_EQ(d8.bytes, want8);

  // The level changes how hard the data is compressed, not the samples, so each level must return
  // the same counts, 65535 included.
  for (int level : {0, kDefaultPngLevel, 9}) {
    const std::string png16 = encode_png16(px.data(), w, h, level, &err);
    ASSERT_FALSE(png16.empty()) << err;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&img, png16.data(), png16.size()));
    img.format = PNG_FORMAT_LINEAR_Y;  // 16-bit samples in host order
    std::vector<std::uint16_t> back(static_cast<std::size_t>(w * h));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, px) << "level " << level;
  }
  // A width of 0 is refused with an empty string.
  EXPECT_TRUE(encode_png8(px.data(), 0, h, DisplayLimits{}, 1, &err).empty());
}

}  // namespace
}  // namespace camserver
