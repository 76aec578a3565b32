#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace sylvarin {

// Decoded PCM of one clip: mono or stereo 16-bit frames at `rate`.
struct ForestClip {
  int rate = 44100;
  int channels = 1;
  std::vector<qint16> samples;
  double duration() const { return channels > 0 && rate > 0 ? double(samples.size()) / channels / rate : 0; }
};

// Reads a 16-bit PCM WAV file; none when it is anything else.
std::optional<ForestClip> readWaveClip(const QString& path);

// The forest soundscape's logic and its mixer: which clip plays when, how
// loud, where in the stereo field, and the mixed samples. It owns no thread
// and no device: the audio engine calls it from its one thread (ticks every
// 50 ms, `render` as the output pulls), tests call it directly on a manual
// clock and a seeded random source.
class ForestMixer {
 public:
  static constexpr int outputRate = 44100;
  static constexpr int maxVoices = 4;
  static constexpr double fadeOut = 0.18;  // seconds of the gain ramp when sound stops
  static constexpr double stopDelay = 0.2;

  struct Voice {
    std::shared_ptr<const ForestClip> clip;
    QString group;
    QString name;
    double edge = 0;       // seconds of fade-in and of fade-out
    float amplitude = 1;   // 0.86 … 1.0
    double pan = 0;        // −1 … 1
    double position = 0;   // seconds played
    float volume = 0;      // set by each tick
    float lastVolume = 0;  // where the previous render ended
    bool stopping = false;
    double stopGain = 1;   // the 0.18 s ramp once stopping
    double duration() const { return clip->duration(); }
    bool playing() const { return position < duration(); }
  };

  struct Options {
    QString directory;                             // the "ForestAudio" folder
    std::function<double(double, double)> uniform;  // a value in [a, b]
    std::function<void(std::vector<QString>&)> shuffle;
  };

  explicit ForestMixer(Options options);

  // The target gain per group at a zoom.
  static QHash<QString, float> mix(double zoom);

  // `set(enabled:zoom:)` as handled on the audio thread at time `now`.
  void set(bool enabled, double zoom, double now);
  // Every 50 ms while enabled.
  void tick(double now);
  // Ends the players that were fading out (0.2 s after sound stopped).
  void finishStop();
  // Mixes `frames` stereo frames (interleaved left, right) and advances the
  // voices by that much.
  void render(float* out, int frames);

  bool enabled() const { return enabled_; }
  double zoom() const { return zoom_; }
  const std::vector<Voice>& voices() const { return voices_; }
  const std::vector<Voice>& stopping() const { return stopping_; }
  const QHash<QString, float>& levels() const { return levels_; }
  double nextBird() const { return nextBird_; }
  double nextEvent() const { return nextEvent_; }
  bool timerRunning() const { return timer_; }
  // Every clip started so far, by name, in order (tests read it).
  const QStringList& played() const { return played_; }
  // The catalog, read on first use.
  const std::map<QString, QStringList>& catalog();
  // The next clip of a group from its shuffle bag.
  std::optional<QString> next(const QString& group);
  // Starts a clip of the group; its duration, or none.
  std::optional<double> play(const QString& group);

 private:
  void start(double now);
  void stop();
  void updateVolumes();

  Options options_;
  std::vector<Voice> voices_;
  std::vector<Voice> stopping_;
  bool timer_ = false;
  bool enabled_ = false;
  double zoom_ = 0.86;
  QHash<QString, float> levels_;
  QHash<QString, std::vector<QString>> bags_;
  QHash<QString, QString> last_;
  double nextBird_ = std::numeric_limits<double>::infinity();
  double nextEvent_ = std::numeric_limits<double>::infinity();
  std::optional<std::map<QString, QStringList>> catalog_;
  QHash<QString, std::shared_ptr<const ForestClip>> decoded_;
  QStringList played_;
};

}  // namespace sylvarin
