// Grabs a part of the X display's screen every INTERVAL ms for DURATION ms
// and tells, frame by frame, how far what showed was from where the view
// came to rest (its last frame):
//   sylvarin-screen-series OUT INTERVAL DURATION X Y W H [LABEL]
// writes OUT.tsv (a line per frame: its time from the first change on the
// screen, the share of the part that differs from the last frame, the share
// that is flat colour, and the share of the last frame's label places that
// show ink) and OUT-rest.png (the
// last frame; SCREEN_SERIES_KEEP=1 keeps every frame as OUT-MS.png, its
// time from the first change in its name), and prints one line of figures:
//   - when the screen first changed (the times below count from there);
//   - the first frame that shows cards (label ink in any of their places),
//     and how much of the cards' label ink it shows;
//   - the first frame from which every label place shows ink;
//   - the first frame from which the part stays within the rest's own
//     unrest (the last frames against each other: trees sway, clouds drift)
//     and 2 % more: the view whole;
//   - the most flat colour a frame showed beyond what the views at either
//     end show (the one before the first change and the last): bare ground
//     where no picture of the ground was laid, a hole where a card was
//     missing; and when.
// The part is compared in cells of 8 × 8 pixels: a cell differs when its
// mean colour does by more than 12 levels; it is flat when no channel of its
// pixels spans more than 4 levels;
// a label place is a cell of the last frame holding both a card's white and
// the dark ink of text, and it shows ink when it holds dark pixels at all.
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int side = 8;

struct Cell {
  unsigned char r, g, b;
  bool flat;
  unsigned char ink, white;  // pixels of dark ink and of a card's white
};

struct Frame {
  qint64 ms;
  std::vector<Cell> cells;
};

int luma(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

std::vector<Cell> cellsOf(const QImage& image, int columns, int rows) {
  std::vector<Cell> cells(std::size_t(columns * rows));
  for (int cy = 0; cy < rows; ++cy)
    for (int cx = 0; cx < columns; ++cx) {
      int r = 0, g = 0, b = 0, ink = 0, white = 0;
      int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
      for (int y = cy * side; y < (cy + 1) * side; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = cx * side; x < (cx + 1) * side; ++x) {
          const QRgb c = row[x];
          const int ch[3] = {qRed(c), qGreen(c), qBlue(c)};
          r += ch[0], g += ch[1], b += ch[2];
          for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], ch[k]), hi[k] = std::max(hi[k], ch[k]);
          const int l = luma(c);
          // Text ink: dark and near grey (not a trunk's brown or a shadow's green).
          if (l < 110 && std::abs(ch[0] - ch[2]) < 40 && std::abs(ch[1] - ch[2]) < 40) ++ink;
          if (ch[0] > 245 && ch[1] > 245 && ch[2] > 245) ++white;
        }
      }
      const int n = side * side;
      bool flat = true;
      for (int k = 0; k < 3; ++k) flat = flat && hi[k] - lo[k] <= 4;
      cells[std::size_t(cy * columns + cx)] = {static_cast<unsigned char>(r / n), static_cast<unsigned char>(g / n),
                                               static_cast<unsigned char>(b / n), flat,
                                               static_cast<unsigned char>(ink), static_cast<unsigned char>(white)};
    }
  return cells;
}

bool differs(const Cell& a, const Cell& b) {
  return std::abs(a.r - b.r) > 12 || std::abs(a.g - b.g) > 12 || std::abs(a.b - b.b) > 12;
}

double share(std::size_t part, std::size_t whole) { return whole ? double(part) / double(whole) : 0; }

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s OUT INTERVAL DURATION X Y W H [LABEL]\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const int interval = std::atoi(argv[2]), duration = std::atoi(argv[3]);
  const int x = std::atoi(argv[4]), y = std::atoi(argv[5]), w = std::atoi(argv[6]), h = std::atoi(argv[7]);
  const char* label = argc > 8 ? argv[8] : "series";
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || interval <= 0 || duration <= 0 || w < side || h < side) return 2;
  const int columns = w / side, rows = h / side;
  std::vector<Frame> frames;
  QImage rest;
  // SCREEN_SERIES_KEEP=1 keeps every frame, written as OUT-NNN.png at the
  // end (for a look at what the figures say).
  const bool keep = qEnvironmentVariableIntValue("SCREEN_SERIES_KEEP") == 1;
  std::vector<QImage> kept;
  QElapsedTimer clock;
  clock.start();
  // Grabs until the time is up; a grab that takes longer than the interval
  // makes the next one start at once.
  for (qint64 next = 0; clock.elapsed() < duration; next += interval) {
    const qint64 wait = next - clock.elapsed();
    if (wait > 0) QThread::msleep(static_cast<unsigned long>(wait));
    const qint64 at = clock.elapsed();
    QImage image = screen->grabWindow(0, x, y, w, h).toImage().convertToFormat(QImage::Format_RGB32);
    if (image.width() < columns * side || image.height() < rows * side) return 2;
    frames.push_back({at, cellsOf(image, columns, rows)});
    if (keep) kept.push_back(image);
    rest = std::move(image);
  }
  if (frames.size() < 6) return 2;
  const std::vector<Cell>& last = frames.back().cells;
  const std::size_t cells = last.size();
  // The rest's own unrest: the last frames against the very last.
  double unrest = 0;
  for (std::size_t f = frames.size() - 5; f + 1 < frames.size(); ++f) {
    std::size_t d = 0;
    for (std::size_t c = 0; c < cells; ++c) d += differs(frames[f].cells[c], last[c]);
    unrest = std::max(unrest, share(d, cells));
  }
  std::vector<std::size_t> labels;
  for (std::size_t c = 0; c < cells; ++c)
    if (last[c].ink >= 3 && last[c].white >= side * side / 4) labels.push_back(c);
  // The screen's first change from the first frame.
  std::size_t changed = 0;
  for (std::size_t f = 1; f < frames.size() && !changed; ++f) {
    std::size_t d = 0;
    for (std::size_t c = 0; c < cells; ++c) d += differs(frames[f].cells[c], frames[0].cells[c]);
    if (share(d, cells) > 0.01) changed = f;
  }
  const qint64 t0 = frames[changed].ms;
  auto flatShare = [&](const Frame& frame) {
    return share(std::size_t(std::count_if(frame.cells.begin(), frame.cells.end(), [](const Cell& c) { return c.flat; })),
                 cells);
  };
  const double flatAtEnds = std::max(flatShare(frames.front()), flatShare(frames.back()));
  QFile table(out + QStringLiteral(".tsv"));
  if (!table.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 2;
  table.write("ms\tdiffers\tflat\tlabel_ink\n");
  qint64 shownAt = -1, inkedAt = -1, wholeAt = -1, worstAt = -1;
  double inkWhenShown = 0, worstBare = 0;
  for (std::size_t f = changed; f < frames.size(); ++f) {
    const Frame& frame = frames[f];
    std::size_t d = 0, inked = 0;
    for (std::size_t c = 0; c < cells; ++c) d += differs(frame.cells[c], last[c]);
    for (const std::size_t c : labels) inked += frame.cells[c].ink > 0;
    const double diff = share(d, cells), flat = flatShare(frame), ink = share(inked, labels.size());
    const qint64 t = frame.ms - t0;
    table.write(QByteArray::number(t) + '\t' + QByteArray::number(diff, 'f', 4) + '\t' +
                QByteArray::number(flat, 'f', 4) + '\t' + QByteArray::number(ink, 'f', 4) + '\n');
    if (shownAt < 0 && inked > 0) shownAt = t, inkWhenShown = ink;
    if (ink >= 0.999) {
      if (inkedAt < 0) inkedAt = t;
    } else {
      inkedAt = -1;
    }
    if (diff <= unrest + 0.02) {
      if (wholeAt < 0) wholeAt = t;
    } else {
      wholeAt = -1;
    }
    if (flat - flatAtEnds > worstBare) worstBare = flat - flatAtEnds, worstAt = t;
  }
  rest.save(out + QStringLiteral("-rest.png"));
  for (std::size_t f = 0; f < kept.size(); ++f)
    kept[f].save(out + QStringLiteral("-%1.png").arg(qint64(frames[f].ms - t0), 5, 10, QLatin1Char('0')).replace(QLatin1Char(' '), QLatin1Char('0')));
  const double span = double(frames.back().ms - frames.front().ms) / double(frames.size() - 1);
  std::printf("%s: %zu frames, one every %.0f ms; first change at %lld ms; from it: ", label, frames.size(), span,
              static_cast<long long>(t0));
  if (shownAt >= 0)
    std::printf("cards shown at %lld ms with ink on %.0f%% of %zu label places, ", static_cast<long long>(shownAt),
                inkWhenShown * 100, labels.size());
  else
    std::printf("no cards shown, ");
  if (inkedAt >= 0)
    std::printf("ink on all from %lld ms, ", static_cast<long long>(inkedAt));
  else
    std::printf("never ink on all, ");
  if (wholeAt >= 0)
    std::printf("whole from %lld ms (within the rest's own %.1f%% + 2%%), ", static_cast<long long>(wholeAt),
                unrest * 100);
  else
    std::printf("never whole, ");
  if (worstAt >= 0)
    std::printf("flat colour beyond the ends' %.1f%%: at most %.1f%% (at %lld ms)\n", flatAtEnds * 100,
                worstBare * 100, static_cast<long long>(worstAt));
  else
    std::printf("no more flat colour than the ends' %.1f%%\n", flatAtEnds * 100);
  return 0;
}
