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

// The conversion's contract, one byte at a time: each data byte XOR-ed with
// the codebook byte at the same position modulo the codebook's length.
inline std::string xorCycle(const std::string& data, const std::string& code) {
  std::string result = data;
  for (std::size_t i = 0; i < result.size(); ++i) {
    result[i] = static_cast<char>(result[i] ^ code[i % code.size()]);
  }
  return result;
}

}  // namespace padweave::test
