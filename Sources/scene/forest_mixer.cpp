/*
 * Chooses, schedules and mixes sound clips whose loudness follows the zoom. Switching on starts a
 * bird clip and runs a first tick; each tick drops finished voices, glides the group levels
 * towards their targets, starts clips that are due and sets the voice volumes. Rendering turns
 * those volumes into samples and advances the voice positions, which shape the fades at the next
 * tick. Nothing here locks, so ticks, switching and rendering must not run at the same time.
 */
#include "scene/forest_mixer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sylvarin {

namespace {

const QString birds = QStringLiteral("birds");
// Birds are absent because they run on their own clock, nextBird_. The order is the one in which
// the weighted draw in tick walks the groups.
const QStringList events{QStringLiteral("woodpecker"), QStringLiteral("buzzing"), QStringLiteral("rodent")};

// A WAV file is small enough to read whole; a clip over this is refused.
constexpr qint64 clipByteLimit = 32 * 1024 * 1024;

}  // namespace

std::optional<ForestClip> readWaveClip(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > clipByteLimit) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") return std::nullopt;
  ForestClip clip;
  bool format = false, data = false;
  qsizetype at = 12;
  while (at + 8 <= bytes.size()) {
    const QByteArray id = bytes.mid(at, 4);
    const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
    const qsizetype body = at + 8;
    // A chunk claiming more bytes than remain rejects the whole file, which keeps the reads below
    // inside the buffer.
    if (qsizetype(size) > bytes.size() - body) return std::nullopt;
    if (id == "fmt ") {
      if (size < 16) return std::nullopt;
      const auto* p = bytes.constData() + body;
      const quint16 kind = qFromLittleEndian<quint16>(p);
      clip.channels = qFromLittleEndian<quint16>(p + 2);
      clip.rate = int(qFromLittleEndian<quint32>(p + 4));
      const quint16 bits = qFromLittleEndian<quint16>(p + 14);
      // Kind 1 is plain PCM. The mixer divides by the channel count and reads one or two 16-bit
      // samples a frame, so other layouts stop here.
      if (kind != 1 || bits != 16 || clip.channels < 1 || clip.channels > 2 || clip.rate < 8000 ||
          clip.rate > 192000)
        return std::nullopt;
      format = true;
    } else if (id == "data" && format) {
      clip.samples.resize(size / 2);
      for (std::size_t i = 0; i < clip.samples.size(); ++i)
        clip.samples[i] = qFromLittleEndian<qint16>(bytes.constData() + body + 2 * qsizetype(i));
      data = true;
      break;
    }
    // RIFF chunks start at even offsets: a 5-byte body is followed by a pad byte, so the next
    // header is 6 bytes on.
    at = body + size + (size & 1);
  }
  if (!data) return std::nullopt;
  return clip;
}

ForestMixer::ForestMixer(Options options) : options_(std::move(options)) {}

QHash<QString, float> ForestMixer::mix(double zoom) {
  // The zoom on a logarithmic scale: 0 up to 0.12, 1 from 1 upwards, and 0.5 near 0.35. At 0.5
  // birds get 0.335, woodpecker 0.18, buzzing 0.14 and rodent about 0.04.
  const double t = std::clamp(std::log(std::max(zoom, 0.12) / 0.12) / std::log(1 / 0.12), 0.0, 1.0);
  const double s = std::sin(std::numbers::pi * t);
  const auto smooth = [](double u) { return u * u * (3 - 2 * u); };
  return {{birds, float(0.58 - 0.49 * smooth(t))},
          {QStringLiteral("woodpecker"), float(0.09 + 0.09 * s)},
          {QStringLiteral("buzzing"), float(0.04 + 0.10 * s)},
          {QStringLiteral("rodent"), float(0.43 * smooth(std::clamp((t - 0.38) / 0.62, 0.0, 1.0)))}};
}

const std::map<QString, QStringList>& ForestMixer::catalog() {
  if (catalog_) return *catalog_;
  // Filled before reading, so a missing or malformed file leaves an empty catalog that is kept and
  // not read again.
  catalog_.emplace();
  QFile file(QDir(options_.directory).filePath(QStringLiteral("catalog.json")));
  if (!file.open(QIODevice::ReadOnly)) return *catalog_;
  const QJsonDocument doc = QJsonDocument::fromJson(file.read(1024 * 1024));
  if (!doc.isObject()) return *catalog_;
  // Collected apart, so one bad entry discards the whole file instead of leaving half a catalog.
  std::map<QString, QStringList> read;
  const QJsonObject object = doc.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().isArray()) return *catalog_;
    QStringList names;
    for (const QJsonValue& v : it.value().toArray()) {
      if (!v.isString()) return *catalog_;
      names.append(v.toString());
    }
    read[it.key()] = names;
  }
  *catalog_ = std::move(read);
  return *catalog_;
}

std::optional<QString> ForestMixer::next(const QString& group) {
  std::vector<QString>& bag = bags_[group];
  if (bag.empty()) {
    const auto& list = catalog();
    const auto found = list.find(group);
    if (found != list.end()) bag.assign(found->second.begin(), found->second.end());
    if (options_.shuffle) options_.shuffle(bag);
    // Names are drawn from the back, so a refill could repeat the clip just played. With a last,
    // the bag b, c, a becomes a, c, b.
    if (bag.size() >= 2 && last_.contains(group) && bag.back() == last_.value(group)) std::swap(bag.front(), bag.back());
  }
  if (bag.empty()) {
    last_.remove(group);
    return std::nullopt;
  }
  QString name = bag.back();
  bag.pop_back();
  last_[group] = name;
  return name;
}

std::optional<double> ForestMixer::play(const QString& group) {
  // Tested before drawing, so a call with all four voices busy does not use up a name from the
  // bag.
  if (voices_.size() > 3) return std::nullopt;
  const std::optional<QString> name = next(group);
  if (!name) return std::nullopt;
  std::shared_ptr<const ForestClip> clip = decoded_.value(*name);
  if (!clip) {
    auto read = readWaveClip(QDir(options_.directory).filePath(*name));
    if (!read) return std::nullopt;
    clip = std::make_shared<const ForestClip>(std::move(*read));
    decoded_.insert(*name, clip);
  }
  const double duration = clip->duration();
  if (duration <= 1) return std::nullopt;
  Voice voice;
  voice.clip = clip;
  voice.group = group;
  voice.name = *name;
  const double spread = group == birds ? 0.15 : 0.35;
  voice.pan = options_.uniform(-spread, spread);
  // A third of the clip at most, so fade-in and fade-out never overlap: a 6 s bird clip fades over
  // 2 s, a 30 s one over 4 s.
  voice.edge = std::min(duration / 3, group == birds ? 4.0 : 0.65);
  voice.amplitude = float(options_.uniform(0.86, 1.0));
  voices_.push_back(std::move(voice));
  played_.append(*name);
  return duration;
}

void ForestMixer::set(bool enabled, double zoom, double now) {
  zoom_ = zoom;
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled)
    start(now);
  else
    stop();
}

void ForestMixer::start(double now) {
  levels_ = mix(zoom_);
  const std::optional<double> duration = play(birds);
  if (!duration) {
    // Back to disabled, so that a later call to set can try again.
    enabled_ = false;
    return;
  }
  nextBird_ = now + *duration - 4;
  nextEvent_ = now + options_.uniform(2, 5);
  timer_ = true;
  tick(now);  // the timer's first firing is at once
}

void ForestMixer::stop() {
  timer_ = false;
  for (Voice& voice : voices_) {
    // The voice keeps its last volume, since ticks no longer touch it; render ramps it down
    // through stopGain.
    voice.stopping = true;
    stopping_.push_back(std::move(voice));
  }
  voices_.clear();
  nextBird_ = nextEvent_ = std::numeric_limits<double>::infinity();
}

void ForestMixer::finishStop() { stopping_.clear(); }

void ForestMixer::tick(double now) {
  if (!enabled_) return;
  voices_.erase(std::remove_if(voices_.begin(), voices_.end(), [](const Voice& v) { return !v.playing(); }),
                voices_.end());
  const QHash<QString, float> targets = mix(zoom_);
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    const float current = levels_.value(it.key(), it.value());
    // An exponential glide: at 20 ticks a second, about 71 % of a change is covered after one
    // second.
    levels_[it.key()] = current + (it.value() - current) * 0.0606f;
  }
  if (now >= nextBird_) {
    const std::optional<double> duration = play(birds);
    // The next bird starts 4 s before this one ends, to cross-fade. After a failed start, another
    // try follows in 0.4 s.
    nextBird_ = duration ? now + std::max(*duration - 4, 1.0) : now + 0.4;
  }
  if (now >= nextEvent_) {
    QStringList eligible;
    double total = 0;
    for (const QString& group : events)
      if (targets.value(group) > 0.025) {
        eligible.append(group);
        total += targets.value(group);
      }
    // A draw weighted by target gain. At zoom 0.12 the weights are 0.09 and 0.04; r = 0.10 passes
    // woodpecker and lands on buzzing.
    double r = options_.uniform(0, std::max(total, 0.001));
    const auto others = std::count_if(voices_.begin(), voices_.end(), [](const Voice& v) { return v.group != birds; });
    if (others <= 1) {
      for (const QString& group : eligible) {
        r -= targets.value(group);
        if (r <= 0) {
          play(group);
          break;
        }
      }
    }
    nextEvent_ = now + options_.uniform(7, 15);
  }
  updateVolumes();
}

void ForestMixer::updateVolumes() {
  for (Voice& v : voices_) {
    const double t = v.position, d = v.duration(), e = v.edge;
    // Quarter-sine fades: where two bird clips overlap with 4 s edges, the squares of the two
    // fades add up to one, which keeps the power even.
    const double in = t / e < 0 ? 0 : std::sin(std::min(t / e, 1.0) * std::numbers::pi / 2);
    const double out = (d - t) / e < 0 ? 0 : std::sin(std::min((d - t) / e, 1.0) * std::numbers::pi / 2);
    v.volume = float(v.amplitude * 0.7 * levels_.value(v.group, 0) * in * out);
  }
}

void ForestMixer::render(float* out, int frames) {
  std::fill(out, out + 2 * std::size_t(std::max(frames, 0)), 0.0f);
  if (frames <= 0) return;
  const double ramp = 1.0 / (fadeOut * outputRate);
  auto mixVoice = [&](Voice& v) {
    const ForestClip& clip = *v.clip;
    // Equal-power panning: the centre gives both sides about 0.707, and −1 gives left only.
    const double theta = (std::clamp(v.pan, -1.0, 1.0) + 1) * std::numbers::pi / 4;
    const float left = float(std::cos(theta)), right = float(std::sin(theta));
    const std::size_t length = clip.samples.size() / std::size_t(clip.channels);
    for (int i = 0; i < frames; ++i) {
      // Resamples by taking the sample at or before each output time; a 22050 Hz clip has each
      // frame used twice.
      const double at = (v.position + double(i) / outputRate) * clip.rate;
      const auto index = std::size_t(at);
      if (index >= length) break;
      // Slides from the previous block's volume to the current one, as a jump at the block border
      // would click.
      float gain = v.lastVolume + (v.volume - v.lastVolume) * float(i) / float(frames);
      if (v.stopping) {
        v.stopGain = std::max(0.0, v.stopGain - ramp);
        gain *= float(v.stopGain);
      }
      float l, r;
      if (clip.channels == 1) {
        l = r = clip.samples[index] / 32768.0f;
      } else {
        l = clip.samples[2 * index] / 32768.0f;
        r = clip.samples[2 * index + 1] / 32768.0f;
      }
      out[2 * i] += gain * left * l;
      out[2 * i + 1] += gain * right * r;
    }
    // Advances past the clip's end too, which is how the next tick sees that the voice has
    // finished.
    v.position += double(frames) / outputRate;
    v.lastVolume = v.volume;
  };
  for (Voice& v : voices_) mixVoice(v);
  for (Voice& v : stopping_) mixVoice(v);
  for (int i = 0; i < 2 * frames; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

}  // namespace sylvarin
