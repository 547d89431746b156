#pragma once

#include <cstdint>

/// One decoded board message.
struct serverMsg {
  std::uint16_t id = 0;
  std::uint32_t acc = 0;
  bool light = false;
};
