#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace sylvarin {

// Placeholder of the account's connection to the service's tool endpoint
// until the tool connection subsystem lands: it never connects, so it never
// holds a verified connection, and reset only forgets.
class VezivudConnection {
 public:
  virtual ~VezivudConnection() = default;

  std::function<void(const QString& status, bool connected)> status;

  virtual std::optional<QString> verifiedConnectionID() const { return std::nullopt; }
  virtual void reset() {}
};

// Placeholder of this machine's local worker registration: nothing is ever
// registered, so switching it off has nothing to send.
class DesktopWorker {
 public:
  virtual ~DesktopWorker() = default;

  std::function<void(const QString& message)> unavailable;

  virtual void disable(const QString& account, const QString& connection) {
    (void)account;
    (void)connection;
  }
  virtual void reset() {}
};

}  // namespace sylvarin
