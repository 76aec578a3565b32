// GLib's headers name struct members "signals", which Qt's keyword macro
// would rewrite; Qt may already be in (the precompiled header).
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secret_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace sylvarin::SecretService {

namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {
      "nuvrel.sylvarin.native",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// How long the service may take to give the process its connection, and
// then to answer each function below (the prompts aside). A daemon that is
// stopped (or hung) takes libsecret one D-Bus timeout of 25 s for each call
// to give up on, two for the connection, and every keyring call of the
// process would wait behind them; a healthy one, even started by the bus for
// the call, answers in well under a second.
constexpr std::chrono::milliseconds answerLimit{5000};

// A cancellable that cancels itself once `limit` has passed, so that the
// blocking libsecret calls given it return by then: their pending D-Bus calls
// end, and the calling thread is free again instead of staying stuck.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    try {
      watchdog_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
      });
    } catch (const std::system_error&) {
      // No thread to spare: the calls are bounded only by the D-Bus timeouts.
    }
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    if (watchdog_.joinable()) watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* const cancellable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread watchdog_;
};

// A connection of the process's own to the service, given up at the limit;
// none when the service is missing, refuses or did not answer in time. Not
// libsecret's shared one: that is kept for the whole process, and one whose
// daemon was restarted could never be replaced.
::SecretService* connectWithin(std::chrono::milliseconds limit) {
  const Deadline deadline(limit);
  GError* error = nullptr;
  ::SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                      deadline.cancellable(), &error);
  if (error) g_error_free(error);
  return service;
}

// Whether a call failed because the connection or its session no longer
// leads anywhere: the daemon that held them ended (a restart, a crash, a new
// login), so the bus no longer knows the name they were made with, the
// objects they name are gone, or the new daemon does not know the session.
// A refusal of the service itself (a keyring folder it cannot write) and a
// service that did not answer are not: a new connection would meet the same.
bool connectionLost(const GError* error) {
  if (!error) return false;
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool unknownSession = remote && g_str_equal(remote, "org.freedesktop.Secret.Error.NoSession");
  g_free(remote);
  if (unknownSession) return true;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return true;
      default:
        return false;
    }
  }
  // The bus connection itself closed; or an error name neither the bus nor
  // libsecret knows, which is how the service's own unknown-session error
  // ("The session wrapping the secret does not exist") arrives, its name
  // stripped by libsecret.
  if (error->domain == G_IO_ERROR)
    return error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_BROKEN_PIPE ||
           error->code == G_IO_ERROR_CONNECTION_CLOSED || error->code == G_IO_ERROR_DBUS_ERROR;
  // A secret that does not decode: sent under a session the daemon no longer
  // holds.
  return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_PROTOCOL;
}

// A reference to a connection, kept by a call for as long as it uses it: a
// connection dropped meanwhile by another call stays valid for this one.
class Connection {
 public:
  explicit Connection(::SecretService* service = nullptr) : service_(service) {}
  ~Connection() {
    if (service_) g_object_unref(service_);
  }
  Connection(Connection&& other) noexcept : service_(std::exchange(other.service_, nullptr)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;

  ::SecretService* get() const { return service_; }
  explicit operator bool() const { return service_ != nullptr; }

 private:
  ::SecretService* service_;
};

// The process's connection, kept while it works. A service that is missing,
// refuses or does not answer within answerLimit is asked again by the next
// call, so a keyring that comes up later in the run, or was only slow, is
// used from then on. A connection whose daemon went away is dropped by the
// call that finds out (`drop`), and the next call opens a new one. One
// attempt at a time: a call that comes while one is under way takes its
// outcome instead of waiting out an attempt of its own after it, so no call
// waits longer than one bound.
class SharedConnection {
 public:
  Connection get() {
    std::unique_lock lock(mutex_);
    if (service_) return Connection(ref(service_));
    if (attempting_) {
      const std::uint64_t attempt = attemptsEnded_;
      ended_.wait(lock, [&] { return attemptsEnded_ != attempt; });
      return Connection(service_ ? ref(service_) : nullptr);
    }
    attempting_ = true;
    lock.unlock();
    ::SecretService* service = connectWithin(answerLimit);
    lock.lock();
    attempting_ = false;
    ++attemptsEnded_;
    if (service_) g_object_unref(service_);
    service_ = service;
    ended_.notify_all();
    return Connection(service_ ? ref(service_) : nullptr);
  }

  // Forgets `broken` if it is still the one held (another call may have
  // replaced it already).
  void drop(::SecretService* broken) {
    std::lock_guard lock(mutex_);
    if (service_ != broken || !service_) return;
    g_object_unref(service_);
    service_ = nullptr;
  }

 private:
  static ::SecretService* ref(::SecretService* service) { return static_cast<::SecretService*>(g_object_ref(service)); }

  std::mutex mutex_;
  std::condition_variable ended_;
  ::SecretService* service_ = nullptr;
  bool attempting_ = false;
  std::uint64_t attemptsEnded_ = 0;
};

SharedConnection& shared() {
  // Never destroyed: a thread may still be in a call when the process ends.
  static SharedConnection* const value = new SharedConnection;
  return *value;
}

// What one call on a connection learnt of it, besides its own answer: the
// errors of its libsecret calls are looked at here, and freed.
struct Call {
  bool lost = false;
  // Takes and frees `error`; true when there was one.
  bool failed(GError* error) {
    if (!error) return false;
    lost = lost || connectionLost(error);
    g_error_free(error);
    return true;
  }
};

// Runs `work(service, call)` on the held connection; when that found the
// connection lost, drops it and runs it once more on a new one. With no
// connection at all, `none`.
template <typename Result, typename Work>
Result withConnection(Result none, Work work) {
  Result result = none;
  for (int round = 0; round < 2; ++round) {
    const Connection connection = shared().get();
    if (!connection) return none;
    Call call;
    result = work(connection.get(), call);
    if (!call.lost) return result;
    shared().drop(connection.get());
  }
  return result;
}

struct Attributes {
  QByteArray service;
  QByteArray account;
  GHashTable* table;
  Attributes(const QString& s, const QString& a) : service(s.toUtf8()), account(a.toUtf8()) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// The matching items, in every collection, without unlocking anything.
struct Items {
  GList* list = nullptr;
  bool failed = false;
  Items(::SecretService* s, const QString& service, const QString& account, bool loadSecrets,
        const Deadline& deadline, Call& call) {
    Attributes attributes(service, account);
    GError* error = nullptr;
    const int flags = SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    // No schema: libsecret would add its name ("xdg:schema") to the match,
    // and a keyring that was loaded locked does not know that attribute
    // until it is unlocked, so its items would not be found at all (a
    // sign-out would see nothing to delete, and nothing to unlock). The two
    // attributes are the program's own.
    list = secret_service_search_sync(s, nullptr, attributes.table, SecretSearchFlags(flags), deadline.cancellable(),
                                      &error);
    failed = call.failed(error);
  }
  ~Items() { g_list_free_full(list, g_object_unref); }
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
};

// The default collection, or none when the alias is missing.
SecretCollection* defaultCollection(::SecretService* s, const Deadline& deadline, Call& call) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                                  deadline.cancellable(), &error);
  call.failed(error);
  return collection;
}

SecretValue* makeValue(const QByteArray& data) {
  return secret_value_new(data.constData(), gssize(data.size()), "application/octet-stream");
}

RemoveResult removeOn(::SecretService* s, const QString& service, const QString& account, Call& call) {
  const Deadline deadline(answerLimit);
  Items items(s, service, account, false, deadline, call);
  if (items.failed) return RemoveResult::failed;
  RemoveResult result = RemoveResult::gone;
  for (GList* it = items.list; it; it = it->next) {
    SecretItem* item = SECRET_ITEM(it->data);
    // Left for the owner's unlock: the delete would fail silently, or ask.
    if (secret_item_get_locked(item)) {
      if (result == RemoveResult::gone) result = RemoveResult::locked;
      continue;
    }
    GError* error = nullptr;
    const bool deleted = secret_item_delete_sync(item, deadline.cancellable(), &error);
    if (call.failed(error) || !deleted) result = RemoveResult::failed;
  }
  return result;
}

}  // namespace

bool available() { return bool(shared().get()); }

std::optional<QByteArray> read(const QString& service, const QString& account) {
  return withConnection(std::optional<QByteArray>(), [&](::SecretService* s, Call& call) -> std::optional<QByteArray> {
    const Deadline deadline(answerLimit);
    Items items(s, service, account, true, deadline, call);
    if (items.failed) return std::nullopt;
    for (GList* it = items.list; it; it = it->next) {
      SecretItem* item = SECRET_ITEM(it->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      QByteArray data(bytes, qsizetype(length));
      secret_value_unref(value);
      return data;
    }
    return std::nullopt;
  });
}

UpdateResult update(const QString& service, const QString& account, const QByteArray& data) {
  return withConnection(UpdateResult::failed, [&](::SecretService* s, Call& call) {
    const Deadline deadline(answerLimit);
    Items items(s, service, account, false, deadline, call);
    if (items.failed) return UpdateResult::failed;
    if (!items.list) return UpdateResult::notFound;
    SecretValue* value = makeValue(data);
    bool ok = true;
    for (GList* it = items.list; it; it = it->next) {
      SecretItem* item = SECRET_ITEM(it->data);
      // A locked item would need an unlock prompt; that is a failure here.
      if (secret_item_get_locked(item)) {
        ok = false;
        continue;
      }
      GError* error = nullptr;
      const bool set = secret_item_set_secret_sync(item, value, deadline.cancellable(), &error);
      if (call.failed(error) || !set) ok = false;
    }
    secret_value_unref(value);
    return ok ? UpdateResult::updated : UpdateResult::failed;
  });
}

bool open() {
  return withConnection(false, [](::SecretService* s, Call& call) {
    const Deadline deadline(answerLimit);
    SecretCollection* collection = defaultCollection(s, deadline, call);
    if (!collection) return false;
    const bool unlocked = !secret_collection_get_locked(collection);
    g_object_unref(collection);
    return unlocked;
  });
}

bool unlock() {
  return withConnection(false, [](::SecretService* s, Call& call) {
    SecretCollection* collection = nullptr;
    {
      const Deadline deadline(answerLimit);
      collection = defaultCollection(s, deadline, call);
    }
    if (!collection) return false;
    bool unlocked = !secret_collection_get_locked(collection);
    if (!unlocked) {
      GList* objects = g_list_append(nullptr, collection);
      GList* done = nullptr;
      GError* error = nullptr;
      // Runs the service's prompt and waits for its answer, for as long as
      // the owner takes; a declined or failed prompt unlocks nothing.
      unlocked = secret_service_unlock_sync(s, objects, nullptr, &done, &error) > 0;
      call.failed(error);
      g_list_free_full(done, g_object_unref);
      g_list_free(objects);
    }
    g_object_unref(collection);
    return unlocked;
  });
}

bool add(const QString& service, const QString& account, const QByteArray& data) {
  return withConnection(false, [&](::SecretService* s, Call& call) {
    const Deadline deadline(answerLimit);
    SecretCollection* collection = defaultCollection(s, deadline, call);
    if (!collection) return false;
    bool ok = false;
    if (!secret_collection_get_locked(collection)) {
      Attributes attributes(service, account);
      SecretValue* value = makeValue(data);
      const QByteArray label = QStringLiteral("Sylvarin: %1").arg(account).toUtf8();
      GError* error = nullptr;
      SecretItem* item = secret_item_create_sync(collection, schema(), attributes.table, label.constData(), value,
                                                 SECRET_ITEM_CREATE_NONE, deadline.cancellable(), &error);
      call.failed(error);
      secret_value_unref(value);
      if (item) {
        ok = true;
        g_object_unref(item);
      }
    }
    g_object_unref(collection);
    return ok;
  });
}

RemoveResult remove(const QString& service, const QString& account) {
  return withConnection(RemoveResult::failed,
                        [&](::SecretService* s, Call& call) { return removeOn(s, service, account, call); });
}

RemoveResult unlockAndRemove(const QString& service, const QString& account) {
  return withConnection(RemoveResult::failed, [&](::SecretService* s, Call& call) {
    GList* locked = nullptr;
    {
      const Deadline deadline(answerLimit);
      Items items(s, service, account, false, deadline, call);
      if (items.failed) return RemoveResult::failed;
      for (GList* it = items.list; it; it = it->next) {
        if (secret_item_get_locked(SECRET_ITEM(it->data))) locked = g_list_append(locked, g_object_ref(it->data));
      }
    }
    if (locked) {
      GList* done = nullptr;
      GError* error = nullptr;
      // One prompt for all of them (their collection), for as long as the
      // owner takes; declined, nothing is unlocked and they stay.
      secret_service_unlock_sync(s, locked, nullptr, &done, &error);
      call.failed(error);
      g_list_free_full(done, g_object_unref);
      g_list_free_full(locked, g_object_unref);
      if (call.lost) return RemoveResult::failed;
    }
    // Searched again: the unlock changed what the items report.
    return removeOn(s, service, account, call);
  });
}

}  // namespace sylvarin::SecretService
