#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace sylvarin {

class ForestAudioEngine;

// The ambient forest sounds while the forest graph is on screen: birds most
// of the time, now and then a woodpecker, buzzing insects or a small rodent,
// mixed by zoom. One operation drives it, `set`; it returns at once and the
// work happens on the audio's own thread, whose event loop owns the 50 ms
// timer and the output (the default audio device, or a silent sink paced
// by the clock when there is none). Nothing is loaded or played before the
// first enabling.
class ForestAudio {
 public:
  struct Options {
    QString directory;                              // default: Resources.root/ForestAudio
    std::function<double()> uptime;                 // seconds; default: the steady clock
    std::function<double(double, double)> uniform;  // default: the system generator
    bool device = true;                             // false: always the silent sink
  };

  ForestAudio();
  explicit ForestAudio(Options options);
  virtual ~ForestAudio();
  ForestAudio(const ForestAudio&) = delete;
  ForestAudio& operator=(const ForestAudio&) = delete;

  virtual void set(bool enabled, double zoom);

  // What it was last told (main thread).
  bool enabled() const { return enabled_; }
  double zoom() const { return zoom_; }

 private:
  Options options_;
  std::unique_ptr<ForestAudioEngine> engine_;
  bool enabled_ = false;
  double zoom_ = 0.86;
};

}  // namespace sylvarin
