// Plays the forest sounds through the default audio output: silent for a
// second, enabled for three, then disabled for one and a half. Prints the
// monotonic times (seconds) at which it enabled and disabled the sound.
#include "scene/forest_audio.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  sylvarin::ForestAudio audio;
  QTimer::singleShot(1000, [&] {
    std::printf("enabled %.6f\n", monotonic());
    std::fflush(stdout);
    audio.set(true, 0.3);
  });
  QTimer::singleShot(4000, [&] {
    std::printf("disabled %.6f\n", monotonic());
    std::fflush(stdout);
    audio.set(false, 0.3);
  });
  QTimer::singleShot(5500, [&] { app.quit(); });
  return app.exec();
}
