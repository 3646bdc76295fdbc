// Member names that collide under std::hash<std::string_view>, which has
// the same seed in every program, so that such names can be computed once
// for every installation: what a file written to slow down the settings
// reader would hold. Shared by the reader's tests and the benchmarks.
#ifndef ZEM_TESTS_SETTINGS_STORE_COLLIDING_NAMES_TESTING_H_
#define ZEM_TESTS_SETTINGS_STORE_COLLIDING_NAMES_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zem::testing {

// `count` distinct names whose std::hash shares its lowest `bits` bits,
// found by trying "k0", "k1", ... (about count << bits hashes).
inline std::vector<std::string> names_sharing_low_hash_bits(std::size_t count, int bits) {
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; names.size() < count; ++i) {
    std::string name = "k" + std::to_string(i);
    if ((std::hash<std::string_view>{}(name)&mask) == 0) names.push_back(std::move(name));
  }
  return names;
}

namespace colliding_names_detail {

// The standard library's string hash (of 64 bits) starts from kSeed ^
// (length * kMul) and works through the text in 8-byte words w, each as
// state = (state ^ mix(w)) * kMul with mix(w) = shift(w * kMul) * kMul and
// shift(v) = v ^ (v >> 47), both of which can be undone. For any state and
// any first word, the second word that leads to a chosen next state can
// therefore be computed: about one in 3,300 such words is printable.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t shift(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration: each step doubles the bits
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

constexpr std::uint64_t mix(std::uint64_t w) { return shift(w * kMul) * kMul; }
constexpr std::uint64_t unmix(std::uint64_t m) { return shift(m * inverse(kMul)) * inverse(kMul); }
constexpr std::uint64_t step(std::uint64_t state, std::uint64_t w) {
  return (state ^ mix(w)) * kMul;
}

// Printable ASCII but '"' and '\', so that the names need no escapes.
inline bool plain(std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(word >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

inline std::string bytes_of(std::uint64_t word) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &word, 8);
  return bytes;
}

}  // namespace colliding_names_detail

// `count` distinct names of equal length that all have the same std::hash:
// each is a row of 16-byte pieces, and at each place 16 different pieces
// lead from the state that every name has there to one next state. Throws
// std::runtime_error where std::hash is not the hash this builds on (the
// names would not collide there).
inline std::vector<std::string> names_with_one_hash(std::size_t count) {
  using namespace colliding_names_detail;
  constexpr std::size_t kVariants = 16;
  std::size_t places = 1;
  for (std::size_t n = kVariants; n < count; n *= kVariants) ++places;
  std::mt19937_64 random(20261221);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  const auto plain_word = [&] {
    for (;;) {
      std::uint64_t w = 0;
      for (int i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(printable(random)) << (8 * i);
      if (plain(w)) return w;
    }
  };
  std::uint64_t state = kSeed ^ (16 * places * kMul);
  std::vector<std::vector<std::string>> pieces(places);
  for (auto& at_place : pieces) {
    const std::uint64_t a0 = plain_word();
    const std::uint64_t b0 = plain_word();
    const std::uint64_t next = step(step(state, a0), b0);
    at_place.push_back(bytes_of(a0) + bytes_of(b0));
    while (at_place.size() < kVariants) {
      const std::uint64_t a = plain_word();
      const std::uint64_t b = unmix(next * inverse(kMul) ^ step(state, a));
      if (plain(b)) at_place.push_back(bytes_of(a) + bytes_of(b));
    }
    state = next;
  }
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    for (std::size_t place = 0, rest = i; place < places; ++place, rest /= kVariants) {
      name += pieces[place][rest % kVariants];
    }
    names.push_back(std::move(name));
  }
  const std::size_t hash = std::hash<std::string_view>{}(names.front());
  for (const std::string& name : names) {
    if (std::hash<std::string_view>{}(name) != hash) {
      throw std::runtime_error("std::hash is not the hash these names were made for");
    }
  }
  return names;
}

}  // namespace zem::testing

#endif  // ZEM_TESTS_SETTINGS_STORE_COLLIDING_NAMES_TESTING_H_
