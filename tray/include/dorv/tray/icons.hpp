// The tray's pictures, drawn in code as RGBA pixel buffers with soft edges: the notification-area
// icon for the network's state and the small menu icons.
#pragma once

#include <cstdint>
#include <vector>

namespace dorv_tray::menu_icons {

// width × height pixels, row by row from the top, bytes red, green, blue, alpha.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // exactly width * height * 4 bytes
  // The four bytes of pixel (x, y) = (column, row).
  const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t(y) * width + x) * 4]; }
};

// 32 × 32, black: a ring when `up` is false, a filled disc when true; `problems` cuts a diagonal
// notch towards the lower right.
Rgba state_icon(bool up, bool problems);
// 36 × 36 dot; `colour` is 0xBBGGRR (low byte red).
Rgba dot_icon(uint32_t colour);
// 36 × 36 grey disc with a light head-and-shoulders figure.
Rgba account_icon();

inline constexpr uint32_t kColourOn = 0x58D130;
inline constexpr uint32_t kColourOff = 0x938E8E;
inline constexpr uint32_t kColourProblem = 0x3A45FF;
inline constexpr uint32_t kColourAttention = 0x0AD6FF;
inline constexpr uint32_t kColourUpdate = 0xFF840A;

// The six menu icons, built once at start-up and shared by every menu build.
struct MenuIcons {
  Rgba on, off, problem, attention, update, account;
};
MenuIcons build_menu_icons();

}  // namespace dorv_tray::menu_icons
