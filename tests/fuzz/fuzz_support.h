#pragma once

// Small pieces every fuzz target shares.

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sylvarin::fuzz {

// A broken invariant: a crash libFuzzer reports with its reproducer.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

inline QByteArray bytes(const std::uint8_t* data, std::size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// The input as a sequence of chunks at points the fuzzer chooses: the first
// byte's low four bits give how many chunk lengths follow (0 to 15), each one byte (a zero
// length counts as 1); the rest is the payload, cut into those lengths in
// turn, the last piece taking what remains. So one input both carries the
// bytes and says how a reader receives them.
struct Chunks {
  unsigned flags = 0;  // the first byte's high four bits, for the target's own use
  QByteArray payload;
  std::vector<QByteArray> pieces;
};

inline Chunks chunks(const std::uint8_t* data, std::size_t size) {
  Chunks out;
  if (size == 0) return out;
  out.flags = data[0] >> 4;
  const std::size_t count = std::min<std::size_t>(data[0] & 0x0f, size - 1);
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < count; ++i) lengths.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);
  out.payload = bytes(data + 1 + count, size - 1 - count);
  qsizetype at = 0;
  std::size_t next = 0;
  while (at < out.payload.size()) {
    const qsizetype length = lengths.empty() ? out.payload.size() : qsizetype(lengths[next++ % lengths.size()]);
    out.pieces.push_back(out.payload.mid(at, length));
    at += length;
  }
  return out;
}

}  // namespace sylvarin::fuzz
