// SPDX-License-Identifier: MIT
// Reading a fuzz input: bytes in order, zeros once it is used up, so that every input,
// however short, is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace oq::fuzz {

class input {
 public:
  input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::string bytes(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) n = static_cast<std::size_t>(end_ - p_);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// One to eight pieces: each one of the tokens, or any byte at all.
template <std::size_t N>
std::string decode_chunk(input& in, const char* const (&tokens)[N]) {
  std::string chunk;
  for (int n = in.byte() % 8 + 1; n > 0 && !in.done(); --n) {
    std::uint8_t t = in.byte();
    if (t % (N + 1) == N)
      chunk += static_cast<char>(in.byte());
    else
      chunk += tokens[t % (N + 1)];
  }
  return chunk;
}

}  // namespace oq::fuzz
