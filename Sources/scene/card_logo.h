#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <optional>

namespace sylvarin {

// A card logo's bytes come from outsiders. They are decoded once, off the main
// thread, within bounds of our own (the bytes, the picture's sides and the
// decoder's allocation), straight to `box` (the card's logo box at the scene's
// highest pixel ratio) where the format can scale while decoding and scaled
// to it after where not, in the scene's drawing format. Nothing for bytes
// that are no picture, are in another format than PNG, JPEG or WebP, or
// exceed a bound. Safe on any thread.
std::optional<QImage> decodeCardLogo(const QByteArray& body, QSize box);

struct CardLogoBounds {
  static constexpr qsizetype maximumBytes = 2 * 1024 * 1024;
  // At most a whole 4096 x 4096 picture at four bytes a pixel (64 MiB), which
  // is what a format that cannot scale while decoding holds for a moment.
  static constexpr int maximumSide = 4096;
};

}  // namespace sylvarin
