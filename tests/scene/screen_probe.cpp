// Looks at the screen of the X display for the graph end-to-end run:
//   screen_probe SHOT.png
// grabs the whole screen into SHOT.png and prints "roads N" (pixels of the
// road colour) and "card X Y" (the centre of a white card box found beside the
// canvas grid in the middle band of the screen, in screen coordinates; "card
// none" when there is none).
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

namespace {

bool near(QRgb c, int r, int g, int b, int tolerance) {
  return std::abs(qRed(c) - r) <= tolerance && std::abs(qGreen(c) - g) <= tolerance &&
         std::abs(qBlue(c) - b) <= tolerance;
}

bool whiteBox(const QImage& image, int x, int y, int w, int h) {
  if (x + w >= image.width() || y + h >= image.height()) return false;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i)
      if (image.pixel(i, j) != qRgb(255, 255, 255)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) return 2;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 2;
  const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[1]))) return 2;

  // Roads: the wire colour laid over white at 0.48.
  long roads = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (near(image.pixel(x, y), 193, 174, 191, 10)) ++roads;
  std::printf("roads %ld\n", roads);

  // A card: a white box with a line of the grid colour just left of it, in
  // the middle band of the screen (the window's header and the graph's tool
  // bar are white boxes too, at the top and the bottom).
  for (int y = image.height() * 35 / 100; y < image.height() * 75 / 100; y += 4)
    for (int x = 30; x < image.width(); x += 4) {
      if (!whiteBox(image, x, y, 36, 28)) continue;
      bool grid = false;
      for (int i = x - 30; i < x && !grid; ++i) grid = near(image.pixel(i, y + 14), 238, 233, 237, 2);
      if (!grid) continue;
      std::printf("card %d %d\n", x + 18, y + 14);
      return 0;
    }
  std::printf("card none\n");
  return 0;
}
