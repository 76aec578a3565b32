#pragma once

#include <QObject>

namespace sylvarin {

// Whether the desktop asks applications to reduce motion. Every animation of
// the main window reads it and is dropped while it is on. One instance per
// process; it starts off and follows nothing until followDesktop() is called
// (the application does that at start), so tests set it with set() and are
// never disturbed by the machine's own setting.
class ReduceMotion : public QObject {
  Q_OBJECT

 public:
  static ReduceMotion& instance();

  // Shorthand for instance().isOn().
  static bool on() { return instance().isOn(); }

  bool isOn() const { return on_; }

  // Stores the value; emits changed() only when it differs.
  void set(bool on);

  // Reads GNOME's "enable-animations" interface setting (animations off means
  // reduce motion) and follows its changes from then on. Without that setting
  // schema on the machine the value stays as it is. Returns whether the
  // desktop setting was found. Calling it again does nothing more.
  bool followDesktop();

 signals:
  void changed(bool on);

 private:
  ReduceMotion() = default;
  bool on_ = false;
  void* settings_ = nullptr;  // the GSettings object, when following the desktop
};

}  // namespace sylvarin
