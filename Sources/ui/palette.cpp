/*
 * Defines the shared colours, one accessor per colour, generated by a macro from a name and its
 * red, green, blue and alpha values. Each accessor returns a reference to its own constant, so
 * callers can keep the reference but cannot change the colour. The macro is undefined after the
 * last token, and the foliage colours follow as one array.
 */
#include "ui/palette.h"

namespace sylvarin::Palette {

// Function-local statics: made once, thread-safe on first use (the texture
// painters read tokens from worker threads), never copied.
#define SYLVARIN_TOKEN(name, r, g, b, a) \
  const QColor& name() {                 \
    static const QColor colour(r, g, b, a); \
    return colour;                       \
  }

// The last number is alpha: 255 is opaque, while shadow's 38 lets through most of what lies
// beneath (38 / 255, about 15 %).
SYLVARIN_TOKEN(text, 37, 42, 51, 255)
SYLVARIN_TOKEN(muted, 118, 105, 119, 255)
SYLVARIN_TOKEN(accent, 168, 23, 85, 255)
SYLVARIN_TOKEN(border, 232, 225, 231, 255)
SYLVARIN_TOKEN(canvas, 255, 255, 255, 255)
SYLVARIN_TOKEN(grid, 238, 233, 237, 255)
SYLVARIN_TOKEN(wire, 125, 86, 121, 255)

SYLVARIN_TOKEN(grass, 198, 213, 161, 255)
SYLVARIN_TOKEN(grassLight, 219, 228, 186, 255)
SYLVARIN_TOKEN(grassDark, 169, 191, 131, 255)
SYLVARIN_TOKEN(soilDark, 187, 170, 128, 255)
SYLVARIN_TOKEN(soilLight, 250, 243, 223, 255)
SYLVARIN_TOKEN(stone, 163, 163, 138, 255)
SYLVARIN_TOKEN(stoneLight, 222, 217, 187, 255)
SYLVARIN_TOKEN(grassBlade, 118, 149, 84, 255)
SYLVARIN_TOKEN(sandMiddle, 237, 233, 206, 255)
SYLVARIN_TOKEN(sand, 238, 228, 205, 255)
SYLVARIN_TOKEN(sandEdge, 228, 228, 190, 255)
SYLVARIN_TOKEN(trunk, 128, 116, 81, 255)
SYLVARIN_TOKEN(shadow, 80, 101, 69, 38)
SYLVARIN_TOKEN(cloudLight, 251, 252, 241, 255)
SYLVARIN_TOKEN(cloudBody, 233, 238, 224, 255)
SYLVARIN_TOKEN(cloudShade, 213, 223, 201, 255)

#undef SYLVARIN_TOKEN

const std::array<QColor, 5>& leaves() {
  // Ordered from the darkest green to the lightest; valid indexes are 0 to 4.
  static const std::array<QColor, 5> colours{
      QColor(84, 111, 67), QColor(111, 137, 81), QColor(137, 164, 97), QColor(169, 187, 117), QColor(195, 207, 141),
  };
  return colours;
}

}  // namespace sylvarin::Palette
