#include <gtest/gtest.h>

#include "dorv/tray/icons.hpp"

using namespace dorv_tray::menu_icons;

namespace {
uint8_t alpha(const Rgba& img, uint32_t x, uint32_t y) { return img.at(x, y)[3]; }
}

TEST(TrayIcons, StateIconShapes) {
  Rgba off = state_icon(false, false), on = state_icon(true, false), bad = state_icon(true, true);
  for (const Rgba* img : {&off, &on, &bad}) {
    ASSERT_EQ(img->width, 32u);
    ASSERT_EQ(img->pixels.size(), 32u * 32 * 4);
    for (size_t i = 0; i < img->pixels.size(); i += 4) {
      ASSERT_EQ(img->pixels[i] | img->pixels[i + 1] | img->pixels[i + 2], 0);  // black throughout
    }
  }
  // The ring: hollow middle, soft outer rim.
  EXPECT_EQ(alpha(off, 15, 15), 0);
  EXPECT_EQ(alpha(off, 15, 3), 124);
  EXPECT_EQ(alpha(off, 15, 8), 0);
  EXPECT_EQ(alpha(off, 15, 5), 255);
  // The disc: solid middle, transparent corners.
  EXPECT_EQ(alpha(on, 15, 15), 255);
  EXPECT_EQ(alpha(on, 0, 0), 0);
  EXPECT_EQ(alpha(on, 15, 3), 124);
  EXPECT_EQ(alpha(on, 20, 20), 255);
  // The notch.
  EXPECT_EQ(alpha(bad, 20, 20), 0);
  EXPECT_EQ(alpha(bad, 20, 10), 255);
  EXPECT_EQ(alpha(bad, 15, 15), 255);
  // Ring and notch together, a combination the tray never asks for, is still drawn.
  Rgba ring_notch = state_icon(false, true);
  EXPECT_EQ(alpha(ring_notch, 24, 24), 0);
  EXPECT_EQ(alpha(ring_notch, 15, 5), 255);
}

TEST(TrayIcons, DotsCarryTheirColour) {
  MenuIcons m = build_menu_icons();
  struct Case {
    const Rgba* img;
    uint8_t r, g, b;
  } cases[] = {{&m.on, 48, 209, 88}, {&m.off, 142, 142, 147}, {&m.problem, 255, 69, 58},
               {&m.attention, 255, 214, 10}, {&m.update, 10, 132, 255}};
  for (const auto& c : cases) {
    ASSERT_EQ(c.img->pixels.size(), 36u * 36 * 4);
    const uint8_t* mid = c.img->at(17, 17);
    EXPECT_EQ(mid[0], c.r);
    EXPECT_EQ(mid[1], c.g);
    EXPECT_EQ(mid[2], c.b);
    EXPECT_EQ(mid[3], 255);
    const uint8_t* corner = c.img->at(0, 0);
    EXPECT_EQ(corner[0] | corner[1] | corner[2] | corner[3], 0);
  }
  // Rim: r = sqrt(7.5² + 0.5²) ≈ 7.517 gives coverage ≈ 0.983; one pixel further out r ≈ 8.515
  // is past the radius, and there the colour is not set either.
  EXPECT_EQ(m.on.at(10, 17)[3], 250);
  EXPECT_EQ(m.on.at(9, 17)[3], 0);
  EXPECT_EQ(m.on.at(9, 17)[0], 0);
}

TEST(TrayIcons, AccountPicture) {
  Rgba a = account_icon();
  ASSERT_EQ(a.pixels.size(), 36u * 36 * 4);
  // Head centre: the figure's colour.
  const uint8_t* head = a.at(17, 14);
  EXPECT_EQ(head[0], 236);
  EXPECT_EQ(head[2], 240);
  EXPECT_EQ(head[3], 255);
  // Between head and shoulders, off to the side: the background grey.
  const uint8_t* bg = a.at(8, 12);
  EXPECT_EQ(bg[0], 142);
  EXPECT_EQ(bg[2], 147);
  EXPECT_EQ(bg[3], 255);
  // Outside the outer disc everything stays transparent black.
  const uint8_t* corner = a.at(0, 0);
  EXPECT_EQ(corner[0] | corner[1] | corner[2] | corner[3], 0);
}
