/*
 * Drives ForestMixer without an audio device, on clips and catalogs written to a temporary folder.
 * MixerFixture supplies seeded random choices and a clock moved by hand; each step renders 50 ms
 * of sound and then ticks the mixer at the new time. Some tests run that loop for seconds or
 * minutes, while others call set, play, next or tick directly with times of their own. The last
 * test reads wave files without a mixer.
 */
#include "scene/forest_mixer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sylvarin {
namespace {

// A 16-bit mono WAV of a steady tone, `seconds` long.
void writeWave(const QString& path, double seconds, int bits = 16) {
  const int rate = 44100, frames = int(std::lround(seconds * rate));
  QByteArray data;
  for (int i = 0; i < frames; ++i) {
    // The peak of 8000 is about a quarter of the 16-bit range, and 0.05 radians a sample at 44100
    // Hz is a tone near 351 Hz.
    const auto v = qint16(8000 * std::sin(i * 0.05));
    char le[2];
    qToLittleEndian(v, le);
    data.append(le, 2);
  }
  auto u32 = [](quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
  };
  auto u16 = [](quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    return QByteArray(b, 2);
  };
  // The header is 44 bytes and the RIFF size leaves out the first 8, hence 36 plus the data. Only
  // the bits field follows the parameter: the samples stay 16-bit whatever it says.
  QByteArray file = "RIFF" + u32(quint32(36 + data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
                    u32(rate * 2) + u16(2) + u16(quint16(bits)) + "data" + u32(quint32(data.size())) + data;
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(file);
}

// A clip folder with a catalog, a seeded random source and a manual clock
// that moves in 50 ms ticks, rendering the mix as it goes.
struct MixerFixture {
  QTemporaryDir dir;
  std::mt19937 random{7};
  // Its callbacks hold this fixture's address and draw from random, so the fixture must not move,
  // and random is declared first to outlive the mixer.
  std::unique_ptr<ForestMixer> mixer;
  double now = 1000;
  std::vector<float> last;  // the most recent block

  explicit MixerFixture(const QString& catalog, const QList<std::pair<QString, double>>& clips) {
    for (const auto& [name, seconds] : clips) writeWave(dir.filePath(name), seconds);
    // A null string means no catalog file at all, which is a different case from a file with bad
    // contents.
    if (!catalog.isNull()) {
      QFile file(dir.filePath(QStringLiteral("catalog.json")));
      // EXPECT rather than ASSERT, since ASSERT returns from the function and a constructor does
      // not allow that.
      EXPECT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(catalog.toUtf8());
    }
    mixer = std::make_unique<ForestMixer>(ForestMixer::Options{
        dir.path(),
        [this](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); },
        [this](std::vector<QString>& bag) { std::shuffle(bag.begin(), bag.end(), random); }});
  }
  void run(double seconds) {
    // The slack absorbs rounding from adding 0.05 over and over, which could otherwise cost one
    // step too many: run(2) is 40 steps.
    for (double end = now + seconds; now < end - 1e-9;) step();
  }
  void step() {
    // 2205 frames at 44100 Hz are 50 ms, with two floats a frame.
    last.assign(2 * 2205, 0);
    mixer->render(last.data(), 2205);
    now += 0.05;
    // The tick comes after the block it closes, so what it starts or changes is first heard in the
    // next block.
    mixer->tick(now);
  }
  double peak() const {
    double p = 0;
    for (float v : last) p = std::max(p, double(std::abs(v)));
    return p;
  }
};

const QString fullCatalog = QStringLiteral(
    R"({"birds": ["b1.wav", "b2.wav", "b3.wav"], "woodpecker": ["w1.wav", "w2.wav"],
        "buzzing": ["z1.wav", "z2.wav"], "rodent": ["r1.wav", "r2.wav"]})");
// Every clip is longer than one second, since shorter ones never play.
const QList<std::pair<QString, double>> fullClips{{"b1.wav", 9},   {"b2.wav", 11}, {"b3.wav", 13}, {"w1.wav", 2},
                                                  {"w2.wav", 3},   {"z1.wav", 2.5}, {"z2.wav", 4}, {"r1.wav", 1.6},
                                                  {"r2.wav", 2.2}};

TEST(ForestMixer, MixTable) {
  struct Row {
    double zoom, birds, woodpecker, buzzing, rodent;
  } rows[] = {
      {0.05, 0.58, 0.09, 0.04, 0},          {0.12, 0.58, 0.09, 0.04, 0},
      {0.3464, 0.335, 0.18, 0.14, 0.0421},  {0.86, 0.0971, 0.1099, 0.0622, 0.4143},
      {1, 0.09, 0.09, 0.04, 0.43},          {3, 0.09, 0.09, 0.04, 0.43},
  };
  for (const Row& r : rows) {
    // Equal rows at 0.05 and 0.12, and at 1 and 3, show the mix held constant outside 0.12 to 1.
    // 0.3464 is the square root of 0.12 × 1, the middle on a logarithmic scale, where birds reach
    // (0.58 + 0.09) / 2 = 0.335.
    const auto m = ForestMixer::mix(r.zoom);
    EXPECT_NEAR(m.value("birds"), r.birds, 1e-3) << r.zoom;
    EXPECT_NEAR(m.value("woodpecker"), r.woodpecker, 1e-3) << r.zoom;
    EXPECT_NEAR(m.value("buzzing"), r.buzzing, 1e-3) << r.zoom;
    EXPECT_NEAR(m.value("rodent"), r.rodent, 1e-3) << r.zoom;
  }
}

TEST(ForestMixer, ASecondEnableOnlyStoresTheZoom) {
  MixerFixture f(fullCatalog, fullClips);
  f.mixer->set(true, 0.86, f.now);
  ASSERT_TRUE(f.mixer->enabled());
  // Enabling starts a bird at once, so the count of one must still hold after the second call.
  EXPECT_EQ(f.mixer->played().size(), 1);
  const double nextBird = f.mixer->nextBird();
  f.mixer->set(true, 0.3, f.now + 1);
  EXPECT_EQ(f.mixer->played().size(), 1);
  EXPECT_EQ(f.mixer->zoom(), 0.3);
  EXPECT_EQ(f.mixer->nextBird(), nextBird);
}

TEST(ForestMixer, ShuffleBagsRepeatOneClipAndAlternateTwo) {
  // No clip files are written: next() only draws names from the catalog.
  MixerFixture f(QStringLiteral(R"({"birds": ["only.wav"], "rodent": ["a.wav", "b.wav"]})"), {});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.mixer->next("birds"), QStringLiteral("only.wav"));
  std::optional<QString> previous;
  for (int i = 0; i < 20; ++i) {
    const auto name = f.mixer->next("rodent");
    ASSERT_TRUE(name);
    if (previous) {
      // Also holds where one bag runs out and the next is shuffled, so two clips must strictly
      // alternate.
      EXPECT_NE(*name, *previous) << i;
    }
    previous = name;
  }
  EXPECT_FALSE(f.mixer->next("buzzing"));  // not in the catalog: silent
}

TEST(ForestMixer, BirdsChainAndEventsFollowTheZoom) {
  MixerFixture f(fullCatalog, fullClips);
  f.mixer->set(true, 0.12, f.now);
  f.run(600);
  const QStringList played = f.mixer->played();
  // The mix gives rodents 0 at this zoom, so not one may be picked in ten minutes.
  EXPECT_EQ(played.filter("r").size(), 0);  // no rodent at zoom 0.12
  EXPECT_GT(played.filter("w").size(), 0);
  // Birds overlap by about four seconds: ten minutes of 9–13 s clips.
  const auto birds = played.filter("b").size();
  // Less a four-second overlap, birds start 5 to 9 s apart. The longest gaps give 66 starts after
  // the first, so more than 66; the shortest give 120 and the first, so fewer than 122.
  EXPECT_GT(birds, 600 / 9);
  EXPECT_LT(birds, 600 / 5 + 2);
  for (const auto& v : f.mixer->voices()) EXPECT_LE(f.mixer->voices().size(), 4u) << v.name.toStdString();
}

TEST(ForestMixer, TwoOtherVoicesSkipAnEventButKeepItsTurn) {
  MixerFixture f(fullCatalog, fullClips);
  f.mixer->set(true, 0.5, f.now);
  // With the bird that set() started, these make two voices besides birds, enough to block an
  // event.
  ASSERT_TRUE(f.mixer->play("buzzing"));
  ASSERT_TRUE(f.mixer->play("woodpecker"));
  const int before = int(f.mixer->played().size());
  const double due = f.mixer->nextEvent();
  // Jumps straight to the due time without rendering; the mixer goes by the time it is handed, not
  // by the fixture's clock.
  f.mixer->tick(due);
  EXPECT_EQ(f.mixer->played().size(), before);
  EXPECT_GE(f.mixer->nextEvent(), due + 7);
  EXPECT_LE(f.mixer->nextEvent(), due + 15);
}

TEST(ForestMixer, ClipsOfOneSecondOrLessNeverPlay) {
  // Exactly 1.0 s tests the limit itself, which still counts as too short.
  MixerFixture f(QStringLiteral(R"({"birds": ["short.wav"]})"), {{"short.wav", 1.0}});
  f.mixer->set(true, 0.86, f.now);
  EXPECT_FALSE(f.mixer->enabled());  // no bird could start: sound off again
  EXPECT_TRUE(f.mixer->played().isEmpty());
  EXPECT_FALSE(f.mixer->timerRunning());
}

TEST(ForestMixer, AMissingOrMisshapenCatalogTurnsSoundOffAgain) {
  for (const QString& catalog : {QString(), QStringLiteral("[1, 2]"), QStringLiteral(R"({"birds": "b1.wav"})"),
                                 QStringLiteral(R"({"birds": ["b1.wav", 3]})"), QStringLiteral("{not json")}) {
    // The clip is there and long enough, so the catalog alone can keep the sound off.
    MixerFixture f(catalog, {{"b1.wav", 9}});
    f.mixer->set(true, 0.86, f.now);
    EXPECT_FALSE(f.mixer->enabled()) << catalog.toStdString();
    EXPECT_TRUE(f.mixer->catalog().empty()) << catalog.toStdString();
    f.mixer->set(true, 0.86, f.now + 1);  // tried again, still nothing
    EXPECT_FALSE(f.mixer->enabled());
  }
}

TEST(ForestMixer, VolumeRisesOverTheEdgeAndStopsWithinAFifthOfASecond) {
  MixerFixture f(QStringLiteral(R"({"birds": ["long.wav"]})"), {{"long.wav", 13}});
  f.mixer->set(true, 0.12, f.now);
  ASSERT_EQ(f.mixer->voices().size(), 1u);
  const auto& first = f.mixer->voices().front();
  EXPECT_EQ(first.volume, 0);  // at the very start
  EXPECT_DOUBLE_EQ(first.edge, 4);
  f.run(2);
  const float halfway = f.mixer->voices().front().volume;
  f.run(2);  // four seconds in: the edge is reached
  // Fetched again after each run, because a reference into the voices need not survive ticks that
  // add or remove some.
  const auto& v = f.mixer->voices().front();
  // 0.58 is the birds' share of the mix at zoom 0.12.
  EXPECT_NEAR(v.volume, v.amplitude * 0.7 * 0.58, 1e-4);
  EXPECT_LT(halfway, v.volume);
  EXPECT_GT(halfway, 0);
  EXPECT_GT(f.peak(), 0.01);
  f.mixer->set(false, 0.12, f.now);
  EXPECT_TRUE(f.mixer->voices().empty());
  // A stopped voice moves to a list of its own, where render() still plays its fade.
  EXPECT_EQ(f.mixer->stopping().size(), 1u);
  std::vector<float> fade(2 * 8820);  // 0.2 s
  f.mixer->render(fade.data(), 8820);
  // 0.18 s is 7938 frames of two floats; the extra 2 is one frame of slack. Everything after that
  // must be exact silence.
  for (std::size_t i = 2 * std::size_t(0.18 * 44100) + 2; i < fade.size(); ++i) EXPECT_EQ(fade[i], 0) << i;
  // Frames 100, 101 and 200 of one channel: a sine may cross zero at one frame, but not at two
  // neighbours.
  EXPECT_GT(std::abs(fade[200]) + std::abs(fade[202]) + std::abs(fade[400]), 0);  // fading, not cut
  f.mixer->finishStop();
  EXPECT_TRUE(f.mixer->stopping().empty());
  // Infinity means no bird is due, so no later tick can start one while the sound is off.
  EXPECT_EQ(f.mixer->nextBird(), std::numeric_limits<double>::infinity());
}

TEST(ForestMixer, ReadsOnlySixteenBitWaves) {
  QTemporaryDir dir;
  writeWave(dir.filePath("good.wav"), 1.5);
  // The header claims 8 bits, and that alone must get the file refused.
  writeWave(dir.filePath("eight.wav"), 1.5, 8);
  QFile junk(dir.filePath("junk.wav"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("RIFF\x10\0\0\0WAVEjunk");
  junk.close();
  const auto good = readWaveClip(dir.filePath("good.wav"));
  ASSERT_TRUE(good);
  EXPECT_NEAR(good->duration(), 1.5, 1e-4);
  EXPECT_FALSE(readWaveClip(dir.filePath("eight.wav")));
  EXPECT_FALSE(readWaveClip(dir.filePath("junk.wav")));
  EXPECT_FALSE(readWaveClip(dir.filePath("missing.wav")));
}

}  // namespace
}  // namespace sylvarin
