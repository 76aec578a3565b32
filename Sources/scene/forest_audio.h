#pragma once

namespace sylvarin {

// The forest sounds' seam: what the shell last told it (enabled, zoom).
class ForestAudio {
 public:
  virtual ~ForestAudio() = default;
  virtual void set(bool enabled, double zoom) {
    enabled_ = enabled;
    zoom_ = zoom;
  }
  bool enabled() const { return enabled_; }
  double zoom() const { return zoom_; }

 private:
  bool enabled_ = false;
  double zoom_ = 0.86;
};

}  // namespace sylvarin
