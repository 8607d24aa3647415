// Hex helpers for byte-level tests of wire encodings.
#ifndef KOBAL_TESTING_HEX_H_
#define KOBAL_TESTING_HEX_H_

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kobal::testing {

// "0A 01 61" (spaces optional, any case) -> the bytes. Throws on odd digits.
inline std::string FromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The bytes -> "0A 01 61", upper case, single spaces.
inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

}  // namespace kobal::testing

#endif  // KOBAL_TESTING_HEX_H_
