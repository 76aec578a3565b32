/*
 * Plays the forest's sound from a mixer driven on a thread of its own. ForestAudio fills in
 * default options and creates the engine when sound is first enabled; the engine then hands each
 * set call to its thread as a queued call. There a 50 ms timer advances the mixer while an audio
 * sink, or a timer standing in for one, pulls frames from it. Changing the mixer, ticking it and
 * rendering from it happen under one mutex, as the sink may read from another thread. Timers and
 * sink are made and deleted on the engine's thread.
 */
#include "scene/forest_audio.h"

#include "ui/resources.h"
#include "scene/forest_mixer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QMutex>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <vector>

namespace sylvarin {

namespace {

// The mixer as a pull source for the audio sink: 16-bit stereo frames.
class MixerDevice final : public QIODevice {
 public:
  MixerDevice(ForestMixer& mixer, QMutex& lock) : mixer_(mixer), lock_(lock) {}
  // The mixer can be asked for more at any time, so some 4096 frames of 4 bytes are always
  // announced and the sink does not take the source for empty.
  qint64 bytesAvailable() const override { return 4 * 4096 + QIODevice::bytesAvailable(); }
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char* data, qint64 maxlen) override {
    // A frame is two 16-bit samples, 4 bytes. Less than one whole frame yields nothing, and one
    // read gives at most 8192 frames.
    const int frames = int(std::min<qint64>(maxlen / 4, 8192));
    if (frames <= 0) return 0;
    buffer_.resize(std::size_t(frames) * 2);
    {
      // The lock covers the mixing only; the conversion below works on this device's own buffer.
      QMutexLocker locked(&lock_);
      mixer_.render(buffer_.data(), frames);
    }
    auto* out = reinterpret_cast<qint16*>(data);
    // 1 becomes 32767 and −1 becomes −32767; the mixer's samples have to stay within these to fit
    // 16 bits.
    for (std::size_t i = 0; i < buffer_.size(); ++i) out[i] = qint16(std::lround(buffer_[i] * 32767));
    return qint64(frames) * 4;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  ForestMixer& mixer_;
  QMutex& lock_;
  std::vector<float> buffer_;
};

// Whether a sound server answers where the audio output would look for it.
// Without one the output is left alone (it would only fail, noisily) and the
// silent sink is used.
bool soundServerReachable() {
  const QString server = qEnvironmentVariable("PULSE_SERVER");
  // An explicit server wins over the runtime directory. Only a "unix:" path can be checked as a
  // file; another kind of address is taken as reachable.
  if (!server.isEmpty()) return !server.startsWith(QLatin1String("unix:")) || QFileInfo::exists(server.mid(5));
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/pulse/native"));
}

}  // namespace

// Lives on the audio thread: the mixer, its 50 ms timer and the output.
class ForestAudioEngine : public QObject {
 public:
  ForestAudioEngine(ForestAudio::Options options)
      : options_(std::move(options)),
        mixer_(ForestMixer::Options{options_.directory, options_.uniform, [](std::vector<QString>& bag) {
                                      std::shuffle(bag.begin(), bag.end(), *QRandomGenerator::system());
                                    }}) {
    thread_.setObjectName(QStringLiteral("forest-audio"));
    // Moves the engine, not its members, to the thread: queued calls and timers with the engine as
    // context then run there.
    moveToThread(&thread_);
    thread_.start(QThread::LowPriority);
  }
  ~ForestAudioEngine() override {
    // Waits until the timers and the sink are gone, since they must be deleted on the thread they
    // live on, and only then ends its event loop. Destroying the engine from its own thread would
    // deadlock here.
    QMetaObject::invokeMethod(this, [this] { shutDown(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }

  void set(bool enabled, double zoom) {
    // Returns at once; calls from one thread are applied in the order they were made.
    QMetaObject::invokeMethod(this, [this, enabled, zoom] { apply(enabled, zoom); }, Qt::QueuedConnection);
  }

 private:
  void apply(bool enabled, double zoom) {
    // Read before the change, so that only a real start or stop touches timer and output. A new
    // zoom while playing just reaches the mixer.
    const bool was = mixer_.enabled();
    {
      QMutexLocker locked(&lock_);
      mixer_.set(enabled, zoom, options_.uptime());
    }
    if (mixer_.timerRunning() && !was) {
      if (!ticker_) {
        ticker_ = new QTimer(this);
        ticker_->setInterval(50);
        ticker_->setTimerType(Qt::CoarseTimer);
        connect(ticker_, &QTimer::timeout, this, [this] {
          QMutexLocker locked(&lock_);
          mixer_.tick(options_.uptime());
        });
      }
      ticker_->start();
      openOutput();
    } else if (was && !mixer_.enabled()) {
      if (ticker_) ticker_->stop();
      // The faded players end 0.2 s after the stop was handled.
      QTimer::singleShot(std::chrono::milliseconds(200), this, [this] {
        QMutexLocker locked(&lock_);
        mixer_.finishStop();
      });
      QTimer::singleShot(std::chrono::milliseconds(400), this, [this] {
        // Sound may have been enabled again within the 0.4 s; the output then stays open, and
        // openOutput finds it and returns.
        if (!mixer_.enabled()) closeOutput();
      });
    }
  }

  void openOutput() {
    if (sink_ || silent_) return;
    const QAudioDevice device =
        options_.device && soundServerReachable() ? QMediaDevices::defaultAudioOutput() : QAudioDevice();
    QAudioFormat format;
    format.setSampleRate(ForestMixer::outputRate);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isNull() && device.isFormatSupported(format)) {
      source_ = std::make_unique<MixerDevice>(mixer_, lock_);
      source_->open(QIODevice::ReadOnly);
      sink_ = new QAudioSink(device, format, this);
      sink_->setBufferSize(ForestMixer::outputRate / 10 * 4);  // 0.1 s
      sink_->start(source_.get());
      // A sink that fails to start is deleted, and control falls through to the silent timer.
      if (sink_->error() == QAudio::NoError) return;
      delete sink_;
      sink_ = nullptr;
    }
    // No device: the same mixing, paced by the clock, heard by no one.
    silent_ = new QTimer(this);
    silent_->setInterval(20);
    paced_.start();
    renderedFrames_ = 0;
    connect(silent_, &QTimer::timeout, this, [this] {
      // Frames due come from the total time elapsed, not from the timer's interval, so late ticks
      // do not add up to a drift. After 1.5 s with 1 s rendered, half a second is due. One tick
      // renders at most a second; a longer backlog is left to the next ticks.
      const qint64 due = paced_.elapsed() * ForestMixer::outputRate / 1000;
      const int frames = int(std::clamp<qint64>(due - renderedFrames_, 0, ForestMixer::outputRate));
      renderedFrames_ += frames;
      scratch_.resize(std::size_t(frames) * 2);
      QMutexLocker locked(&lock_);
      mixer_.render(scratch_.data(), frames);
    });
    silent_->start();
  }

  void closeOutput() {
    if (sink_) {
      // The sink goes before the source it pulls from.
      sink_->stop();
      delete sink_;
      sink_ = nullptr;
    }
    source_.reset();
    if (silent_) {
      delete silent_;
      silent_ = nullptr;
    }
  }

  void shutDown() {
    delete ticker_;
    ticker_ = nullptr;
    closeOutput();
  }

  ForestAudio::Options options_;
  QMutex lock_;
  // Declared after options_, which its construction reads, and before source_, which refers to it
  // and is therefore destroyed first.
  ForestMixer mixer_;
  QThread thread_;
  QTimer* ticker_ = nullptr;
  QAudioSink* sink_ = nullptr;
  std::unique_ptr<MixerDevice> source_;
  QTimer* silent_ = nullptr;
  QElapsedTimer paced_;
  qint64 renderedFrames_ = 0;
  std::vector<float> scratch_;
};

ForestAudio::ForestAudio() : ForestAudio(Options{}) {}

ForestAudio::ForestAudio(Options options) : options_(std::move(options)) {
  if (options_.directory.isEmpty())
    options_.directory = QDir(Resources::root()).filePath(QStringLiteral("ForestAudio"));
  if (!options_.uptime)
    options_.uptime = [] {
      // A steady clock, so that changes to the system time do not disturb the mixer's timing.
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  if (!options_.uniform)
    options_.uniform = [](double a, double b) { return a + (b - a) * QRandomGenerator::system()->generateDouble(); };
}

ForestAudio::~ForestAudio() = default;

void ForestAudio::set(bool enabled, double zoom) {
  enabled_ = enabled;
  // Kept even when no engine exists yet, so the last wish is recorded either way.
  zoom_ = zoom;
  // Nothing starts before sound is first wanted.
  if (!engine_ && !enabled) return;
  // Once made, the engine stays: a later disable goes through it, which lets the players fade out.
  if (!engine_) engine_ = std::make_unique<ForestAudioEngine>(options_);
  engine_->set(enabled, zoom);
}

}  // namespace sylvarin
