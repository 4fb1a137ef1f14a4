/*
 * Draws the tray and menu icons as RGBA pixels in memory. Shapes come from the distance of a pixel
 * to a centre, turned into a coverage from 0 to 1 that ends up in the alpha byte, so edges fade
 * over about one pixel. build_menu_icons collects the coloured dots and the account picture, while
 * state_icon stands apart from that set.
 */
#include <algorithm>
#include <cmath>

#include "dorv/tray/icons.hpp"

namespace dorv_tray::menu_icons {

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The clamp comes before the cast because converting a double outside the range of uint8_t is
// undefined. Fractions are cut off: 127.9 gives 127.
uint8_t byte_of(double v) { return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0)); }

Rgba blank(uint32_t w, uint32_t h) { return Rgba{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)}; }

}  // namespace

Rgba state_icon(bool up, bool problems) {
  Rgba img = blank(32, 32);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      double dy = double(y) - 15.5, dx = double(x) - 15.5;
      double r = std::sqrt(dx * dx + dy * dy);
      double c = clamp01(13.0 - r);
      // A second ramp empties the middle, so the disc of the up state becomes a ring between
      // radius 8 and 13. Only alpha is written, which leaves the colour black.
      if (!up) c *= clamp01(r - 8.0);
      // Cuts a diagonal gap on one side of the centre: offsets 6.5 and 6.5 are cleared, 9.5 and
      // 4.5 are kept.
      if (problems && dy > 3.0 && dx > 3.0 && std::fabs(dx - dy) < 2.5) c = 0.0;
      img.pixels[(size_t(y) * 32 + x) * 4 + 3] = byte_of(c * 255.0);
    }
  }
  return img;
}

Rgba dot_icon(uint32_t colour) {
  Rgba img = blank(36, 36);
  // Red sits in the low byte: 0x112233 gives red 0x33, green 0x22 and blue 0x11.
  const uint8_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 36; ++x) {
      double dy = double(y) + 0.5 - 18.0, dx = double(x) + 0.5 - 18.0;
      double c = clamp01(8.0 - std::sqrt(dx * dx + dy * dy) + 0.5);
      if (c <= 0.0) continue;
      uint8_t* p = &img.pixels[(size_t(y) * 36 + x) * 4];
      p[0] = red;
      p[1] = green;
      p[2] = blue;
      p[3] = byte_of(c * 255.0);
    }
  }
  return img;
}

Rgba account_icon() {
  Rgba img = blank(36, 36);
  constexpr double bg[3] = {142, 142, 147}, fg[3] = {236, 236, 240};
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 36; ++x) {
      double dx = double(x) + 0.5 - 18.0, v = double(y) + 0.5;
      double a = clamp01(14.5 - std::sqrt(dx * dx + (v - 18.0) * (v - 18.0)));
      if (a <= 0.0) continue;
      double h = clamp01(5.0 - std::sqrt(dx * dx + (v - 14.5) * (v - 14.5)) + 0.5);
      double s = clamp01(10.0 - std::sqrt(dx * dx + (v - 32.0) * (v - 32.0)) + 0.5);
      // Taking the larger value joins the two circles without counting their overlap twice. The
      // lower one reaches past the disc, but alpha comes from the disc alone and clips it.
      double t = std::max(h, s);
      uint8_t* p = &img.pixels[(size_t(y) * 36 + x) * 4];
      for (int k = 0; k < 3; ++k) p[k] = byte_of(bg[k] * (1.0 - t) + fg[k] * t);
      p[3] = byte_of(a * 255.0);
    }
  }
  return img;
}

MenuIcons build_menu_icons() {
  MenuIcons m;
  m.on = dot_icon(kColourOn);
  m.off = dot_icon(kColourOff);
  m.problem = dot_icon(kColourProblem);
  m.attention = dot_icon(kColourAttention);
  m.update = dot_icon(kColourUpdate);
  m.account = account_icon();
  return m;
}

}  // namespace dorv_tray::menu_icons
