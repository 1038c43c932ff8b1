#pragma once
// Photographs as noisy as a phone's. Smooth test gradients compress far better than a real
// 12-megapixel photo, whose PNG at zlib level 9 had 27 MB: here the top quarter is a sky (a
// smooth blue gradient), the rest large colour patches under a fine texture, with sensor noise
// of 2 levels (sky) and 3 levels (below) in every channel, saved as JPEG quality 90 with 4:2:0
// chroma as phones save. A 4032 x 3024 one is about 2.9 MB, 26 MB as a zlib level 9 PNG.
#include <string>

#include "core/intake/vips_codec.h"

namespace tavilo::testkit {

// Sensor noise for photos of one size, held in memory: making it is most of a photo's cost,
// so photos of that size share it.
class SensorNoise {
  public:
    SensorNoise(int width, int height);
    VipsImage* image() const { return noise_.get(); }

  private:
    VipsRef noise_;
};

// One photograph as JPEG bytes; the seed varies the scene and where the shared noise falls.
// Throws std::runtime_error with libvips' text.
std::string noisy_photo_jpeg(int width, int height, int seed, const SensorNoise& noise);

}  // namespace tavilo::testkit
