// Input decoding shared by the libFuzzer targets (search_fuzzer,
// batch_fuzzer, funnel_fuzzer): bytes from the input or, for large generated cases, from a
// splitmix64 stream it seeds; fields with a selector that picks an ordinary
// value or one at the edge of its range; record buffers of exactly the
// records' size, at a chosen misalignment, so that ASan flags any read past
// the last record.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "geometry/geometry.hpp"
#include "graph/graph.hpp"

namespace meshway::fuzz {

[[noreturn]] inline void fail(const char* fuzzer, const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "%s: %s%s%s\n", fuzzer, what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  void generate_from(std::uint64_t seed) {
    generated_ = true;
    state_ = seed;
    avail_ = 0;
  }

  std::uint8_t byte() {
    if (generated_) {
      if (avail_ == 0) {
        word_ = splitmix64();
        avail_ = 8;
      }
      --avail_;
      const auto b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      return b;
    }
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t u32() { return u16() | std::uint32_t{u16()} << 16; }
  std::uint64_t u64() { return u32() | std::uint64_t{u32()} << 32; }

 private:
  std::uint64_t splitmix64() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

  const std::uint8_t* data_;
  std::size_t left_;
  bool generated_ = false;
  std::uint64_t state_ = 0, word_ = 0;
  unsigned avail_ = 0;
};

// A selector at or above `hostility` gives an ordinary value, below it an
// edge value: hostility 0 decodes well-formed input. Wide (16-bit)
// selectors let a large generated case hold a few hostile fields only.
class Decoder {
 public:
  Decoder(Bytes& bytes, std::uint8_t hostility) : in_(bytes), hostility_(hostility) {}
  void use_wide_selectors() { wide_ = true; }
  // The search's seeds predate the funnel's near copies; without them its
  // corpus decodes as it always did.
  void without_near_copies() { coordinate_kinds_ = 12; }
  Bytes& bytes() { return in_; }

  std::uint64_t index(std::uint64_t bound) {
    const unsigned s = selector();
    if (s < hostility_) return edge_index(bound);
    return bound == 0 ? 0 : in_.u16() % bound;
  }

  void run(std::uint64_t m, std::uint64_t& start, std::uint64_t& count) {
    const unsigned s = selector();
    if (s >= hostility_) {
      start = in_.u16() % (m + 1);
      const std::uint64_t longest = wide_ ? std::min<std::uint64_t>(m - start, 8) : m - start;
      count = in_.u16() % (longest + 1);
      return;
    }
    start = (s & 1) ? edge_index(m) : in_.u16() % (m + 2);
    count = (s & 2) ? edge_index(m) : in_.u16() % (m + 2);
  }

  float coordinate() {
    const unsigned s = selector();
    if (s >= hostility_) {
      const auto v = static_cast<float>(static_cast<std::int8_t>(in_.byte()));
      return (s & 1) ? v * 0.25f : v;
    }
    using limits = std::numeric_limits<float>;
    switch (s % coordinate_kinds_) {
      case 0: return limits::quiet_NaN();
      case 1: return limits::infinity();
      case 2: return -limits::infinity();
      case 3: return limits::max();
      case 4: return -limits::max();
      case 5: return limits::min();
      case 6: return limits::denorm_min();
      case 7: return -0.0f;
      case 8: return std::bit_cast<float>(in_.u32());
      case 9: return 1e10f * static_cast<float>(static_cast<std::int8_t>(in_.byte()));
      case 10: return 3.0e9f;
      case 11: return -3.0e9f;
      // A rounding away from an ordinary value: the funnel's "near" copies.
      default: return std::nextafter(static_cast<float>(static_cast<std::int8_t>(in_.byte())),
                                     limits::infinity());
    }
  }

  Point point() {
    const float x = coordinate();
    return Point{x, coordinate()};
  }

  std::uint32_t cost() {
    const unsigned s = selector();
    if (s >= hostility_) return in_.byte();
    switch (s % 6) {
      case 0: return 0;
      case 1: return UINT32_MAX;
      case 2: return UINT32_MAX - in_.byte();
      case 3: return in_.u32();
      case 4: return std::uint32_t{1} << (in_.byte() % 32);
      default: return 0x80000000u;
    }
  }

 private:
  unsigned selector() { return wide_ ? in_.u16() : in_.byte(); }

  std::uint64_t edge_index(std::uint64_t bound) {
    switch (in_.byte() % 6) {
      case 0: return bound;
      case 1: return bound + 1;
      case 2: return UINT64_MAX;
      case 3: return UINT64_MAX - in_.byte();
      case 4: return in_.u64();
      default: return std::uint64_t{1} << (in_.byte() % 64);
    }
  }

  Bytes& in_;
  unsigned hostility_;
  bool wide_ = false;
  unsigned coordinate_kinds_ = 13;
};

class RecordBuffer {
 public:
  RecordBuffer(std::size_t bytes, std::size_t offset)
      : block_(static_cast<std::byte*>(std::malloc(bytes + offset))), offset_(offset) {
    if (block_ == nullptr && bytes + offset > 0) std::abort();
  }
  ~RecordBuffer() { std::free(block_); }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  std::byte* data() { return block_ + offset_; }

 private:
  std::byte* block_;
  std::size_t offset_;
};

constexpr unsigned kMisalignNodes = 1, kMisalignEdges = 2, kGenerated = 4;

// A graph's n node and m edge records, in buffers the flags may misalign
// (bits 0-1 say which, bits 4-6 by how much).
struct Records {
  std::uint64_t n = 0, m = 0;
  std::unique_ptr<RecordBuffer> nodes, edges;

  RecordSpan<Node> node_span() const { return {nodes->data(), n}; }
  RecordSpan<Edge> edge_span() const { return {edges->data(), m}; }

  // A generated graph's records come from the stream `seed` starts, with
  // wide selectors.
  void decode(Decoder& decoder, std::uint8_t flags, std::uint64_t seed) {
    if (flags & kGenerated) {
      decoder.bytes().generate_from(seed);
      decoder.use_wide_selectors();
    }
    const std::size_t misalign = 1 + (flags >> 4) % 7;
    nodes = std::make_unique<RecordBuffer>(n * sizeof(Node),
                                           (flags & kMisalignNodes) ? misalign : 0);
    edges = std::make_unique<RecordBuffer>(m * sizeof(Edge),
                                           (flags & kMisalignEdges) ? misalign : 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      Node node;
      node.centroid = decoder.point();
      decoder.run(m, node.edge_start, node.edge_count);
      std::memcpy(nodes->data() + i * sizeof(Node), &node, sizeof node);
    }
    for (std::uint64_t i = 0; i < m; ++i) {
      Edge edge;
      edge.to = decoder.index(n);
      edge.cost = decoder.cost();
      edge.left = decoder.point();
      edge.right = decoder.point();
      edge.padding = 0xA5A5A5A5u;
      std::memcpy(edges->data() + i * sizeof(Edge), &edge, sizeof edge);
    }
  }
};

}  // namespace meshway::fuzz
