#pragma once

#include <QFont>

namespace sylvarin::TypeScale {

// The application's font ("Geist") at `size` device-independent pixels (one
// pixel per layout point) and `weight`; the system font of that size and
// weight when Geist is not registered.
QFont native(double size, QFont::Weight weight);

// Registers the Geist faces shipped in Resources.root for this process.
// Returns false when the font files are missing; drawing then falls back to
// the system font. Call once, after the QGuiApplication exists.
bool registerApplicationFont();

}  // namespace sylvarin::TypeScale
