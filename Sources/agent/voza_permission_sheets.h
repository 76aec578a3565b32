#pragma once

#include "execution/permission_origin.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

// What one permission sheet shows: the message, the details text and the
// buttons (the offered options, then "Cancel" last). When the details are
// only the start of a large request, `whole` holds all of it, shown on the
// owner's request.
struct PermissionAlert {
  QString title;
  QString details;
  QStringList buttons;
  QString whole;
};

// A window that can show one permission sheet. Implemented by the shell over
// its in-window sheets; tests give their own.
class PermissionSheetWindow {
 public:
  virtual ~PermissionSheetWindow() = default;
  // A sheet (of any part of the application) or a modal window is up.
  virtual bool showsSheet() const = 0;
  // Shows the alert. `ended` runs once on the main thread when the owner ends
  // it: the chosen button's index, or -1 (Escape, an outside click).
  virtual void present(const PermissionAlert& alert, std::function<void(int button)> ended) = 0;
  // Closes the shown alert from code; `ended` is not called.
  virtual void abort() = 0;
};

using PermissionWindowProvider = std::function<std::shared_ptr<PermissionSheetWindow>()>;

// The owner's permission questions, one sheet at a time with at most four
// waiting behind it. Every request is answered exactly once, on the main
// thread: the chosen option, or "cancelled" for everything else (invalid
// parameters, a full queue, no window, a window already showing a sheet,
// Cancel, Return, Escape, cancelAll).
//
// Requests carry their origin. The runtime's own "Run local command?"
// question shows the workspace and the command line; a request of the agent
// program always says that the agent asks and shows its raw input as JSON,
// so that an agent can never dress its own tool up as a workspace command.
class VozaPermissionSheets {
 public:
  static constexpr int maximumWaiting = 4;
  static constexpr qsizetype maximumToolCallJson = 2 * 1024 * 1024;
  // The details show at most this many characters of their start: laying out
  // megabytes of text would hold the window for a noticeable time, and the
  // owner reads the start of a large input anyway.
  static constexpr qsizetype maximumShownDetails = 32 * 1024;

  // Without a provider: the shell's default (the active window's sheets,
  // else the main window's), as installed with setDefaultWindowProvider.
  explicit VozaPermissionSheets(PermissionWindowProvider window = {});
  ~VozaPermissionSheets();
  VozaPermissionSheets(const VozaPermissionSheets&) = delete;
  VozaPermissionSheets& operator=(const VozaPermissionSheets&) = delete;

  static void setDefaultWindowProvider(PermissionWindowProvider provider);
  static QJsonObject cancelled();

  void request(const QJsonObject& params, PermissionOrigin origin, const PermissionReply& reply);
  void cancelAll();

  // The sheet's message and details for a tool call: the details' start
  // within maximumShownDetails, with a line saying how much there is.
  static QString title(const QJsonObject& toolCall, PermissionOrigin origin);
  static QString details(const QJsonObject& toolCall, PermissionOrigin origin);
  // The details whole.
  static QString wholeDetails(const QJsonObject& toolCall, PermissionOrigin origin);
  // What the sheet shows in place of `whole`.
  static QString shownDetails(const QString& whole);

  qsizetype waitingCount() const { return static_cast<qsizetype>(pending_.size()); }
  bool isShowing() const { return active_.has_value(); }

 private:
  struct Request {
    QUuid id;
    QJsonObject parameters;
    PermissionOrigin origin;
    PermissionReply reply;
  };
  struct Active {
    Request request;
    QStringList optionIds;  // of the offered options, in button order
    std::shared_ptr<PermissionSheetWindow> window;
  };

  void presentNext();
  void ended(QUuid id, int button);

  std::deque<Request> pending_;
  std::optional<Active> active_;
  PermissionWindowProvider window_;
  std::shared_ptr<bool> alive_;
};

}  // namespace sylvarin
