// Test bytes shared by the unit and the command-line tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace padweave::test {

// Bytes that differ from position to position and from seed to seed, with no
// short period, so that a key byte taken from the wrong position shows.
inline std::string pattern(std::size_t length, std::uint32_t seed) {
  std::string bytes(length, '\0');
  std::uint32_t state = seed * 2654435761U + 1;
  for (char& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace padweave::test
