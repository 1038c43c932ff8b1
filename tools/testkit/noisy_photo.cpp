#include "testkit/noisy_photo.h"

#include <vips/vips.h>

#include <stdexcept>

#include "testkit/vips_make.h"

namespace tavilo::testkit {
namespace {

// Three bands of Gaussian noise (one seed each), joined.
VipsRef noise3(int width, int height, double sigma, double mean, int seed) {
    VipsRef bands[3];
    for (int i = 0; i < 3; ++i)
        bands[i] = vips_make([&](VipsImage** out) {
            return vips_gaussnoise(out, width, height, "sigma", sigma, "mean", mean, "seed",
                                   seed + i, nullptr);
        });
    VipsImage* in[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
    return vips_make([&](VipsImage** out) { return vips_bandjoin(in, out, 3, nullptr); });
}

// Noise made at 1/scale of the size and enlarged smoothly: features about scale pixels wide.
VipsRef enlarged(const VipsRef& small, int scale, int width, int height) {
    const VipsRef large = vips_make([&](VipsImage** out) {
        return vips_resize(small.get(), out, scale, "kernel", VIPS_KERNEL_CUBIC, nullptr);
    });
    return vips_make(
        [&](VipsImage** out) { return vips_crop(large.get(), out, 0, 0, width, height, nullptr); });
}

}  // namespace

// 16 levels of deviation in every channel, as signed bytes.
SensorNoise::SensorNoise(int width, int height) {
    const VipsRef noise = noise3(width, height, 16.0, 0.0, 1);
    const VipsRef bytes = vips_make(
        [&](VipsImage** out) { return vips_cast(noise.get(), out, VIPS_FORMAT_CHAR, nullptr); });
    noise_ = vips_make([&](VipsImage** out) {
        *out = vips_image_copy_memory(bytes.get());
        return *out ? 0 : -1;
    });
}

std::string noisy_photo_jpeg(int width, int height, int seed, const SensorNoise& sensor) {
    const VipsRef patches =
        enlarged(noise3(width / 64 + 2, height / 64 + 2, 45, 120, seed), 64, width, height);
    const VipsRef fine = vips_make([&](VipsImage** out) {
        return vips_gaussnoise(out, width / 3 + 2, height / 3 + 2, "sigma", 20.0, "mean", 0.0,
                               "seed", seed + 3, nullptr);
    });
    const VipsRef texture = enlarged(fine, 3, width, height);
    const VipsRef scene = vips_make(
        [&](VipsImage** out) { return vips_add(patches.get(), texture.get(), out, nullptr); });
    const VipsRef xyz =
        vips_make([&](VipsImage** out) { return vips_xyz(out, width, height, nullptr); });
    const VipsRef y =
        vips_make([&](VipsImage** out) { return vips_extract_band(xyz.get(), out, 1, nullptr); });
    // The sky, from blue at the top to a lighter tone at the horizon.
    double slope[3] = {60.0 / height, 40.0 / height, 20.0 / height}, top[3] = {120, 165, 220};
    const VipsRef sky = vips_make(
        [&](VipsImage** out) { return vips_linear(y.get(), out, slope, top, 3, nullptr); });
    const VipsRef noise = vips_make([&](VipsImage** out) {
        return vips_wrap(sensor.image(), out, "x", seed * 7919 % width, "y", seed * 104729 % height,
                         nullptr);
    });
    const VipsRef sky_noise = vips_make(
        [&](VipsImage** out) { return vips_linear1(noise.get(), out, 2 / 16.0, 0.0, nullptr); });
    const VipsRef ground_noise = vips_make(
        [&](VipsImage** out) { return vips_linear1(noise.get(), out, 3 / 16.0, 0.0, nullptr); });
    const VipsRef noisy_sky = vips_make(
        [&](VipsImage** out) { return vips_add(sky.get(), sky_noise.get(), out, nullptr); });
    const VipsRef noisy_ground = vips_make(
        [&](VipsImage** out) { return vips_add(scene.get(), ground_noise.get(), out, nullptr); });
    const VipsRef is_sky = vips_make(
        [&](VipsImage** out) { return vips_less_const1(y.get(), out, height / 4.0, nullptr); });
    const VipsRef photo = vips_make([&](VipsImage** out) {
        return vips_ifthenelse(is_sky.get(), noisy_sky.get(), noisy_ground.get(), out, nullptr);
    });
    const VipsRef pixels =
        vips_make([&](VipsImage** out) { return vips_cast_uchar(photo.get(), out, nullptr); });
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_jpegsave_buffer(pixels.get(), &buffer, &size, "Q", 90, "subsample_mode",
                             VIPS_FOREIGN_SUBSAMPLE_ON, nullptr))
        throw std::runtime_error(vips_error_buffer());
    return take_vips_bytes(buffer, size);
}

}  // namespace tavilo::testkit
