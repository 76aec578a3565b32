/*
 * Turns permission requests into sheets shown one at a time and hands back a JSON outcome for the
 * button pressed. request() validates and queues, presentNext() builds an alert from the front of
 * the queue and gives it to a window, and ended() maps the button to an option id, replies and
 * moves on to the next request. A request that can't be shown gets the cancelled outcome without a
 * sheet. A reply may call back into the object, so the queue and the active slot are brought up to
 * date before it runs.
 */
#include "agent/voza_permission_sheets.h"

#include "platform/grouped_number.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <set>

namespace sylvarin {

namespace {

// Empty until setDefaultWindowProvider() fills it. presentNext() looks it up for each request, so
// a provider installed later also serves existing objects that have none of their own.
PermissionWindowProvider& defaultProvider() {
  static PermissionWindowProvider provider;
  return provider;
}

void answer(const PermissionReply& reply, const QJsonObject& outcome) {
  if (reply) reply(outcome);
}

QJsonObject selected(const QString& optionId) {
  return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("selected")},
                                                             {QStringLiteral("optionId"), optionId}}}};
}

bool isLocalCommand(const QJsonObject& toolCall) {
  if (!toolCall.value(QStringLiteral("program")).isString() || !toolCall.value(QStringLiteral("workspace")).isString() ||
      !toolCall.value(QStringLiteral("arguments")).isArray()) {
    return false;
  }
  for (const QJsonValue& word : toolCall.value(QStringLiteral("arguments")).toArray()) {
    if (!word.isString()) return false;
  }
  return true;
}

// Makes word boundaries and control characters visible through JSON escaping, which is not shell
// quoting. QJsonDocument needs an array or object at its root, so the word is wrapped in an array
// and the brackets are cut off: a b becomes ["a b"] and then "a b". A line break inside a word
// shows as \n.
QString quoted(const QString& word) {
  QByteArray json = QJsonDocument(QJsonArray{word}).toJson(QJsonDocument::Compact);
  if (json.size() < 2) return word;
  return QString::fromUtf8(json.mid(1, json.size() - 2));
}

}  // namespace

QJsonObject VozaPermissionSheets::cancelled() {
  return QJsonObject{{QStringLiteral("outcome"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}}};
}

void VozaPermissionSheets::setDefaultWindowProvider(PermissionWindowProvider provider) {
  defaultProvider() = std::move(provider);
}

VozaPermissionSheets::VozaPermissionSheets(PermissionWindowProvider window)
    : window_(std::move(window)), alive_(std::make_shared<bool>(true)) {}

VozaPermissionSheets::~VozaPermissionSheets() {
  // The token goes before the abort, so a callback the window still holds finds its weak pointer
  // expired and leaves this object alone.
  alive_.reset();
  if (active_ && active_->window) active_->window->abort();
}

QString VozaPermissionSheets::title(const QJsonObject& toolCall, PermissionOrigin origin) {
  const QJsonValue title = toolCall.value(QStringLiteral("title"));
  if (origin == PermissionOrigin::agent) {
    return title.isString() ? QStringLiteral("The local agent asks: ") + title.toString()
                            : QStringLiteral("The local agent asks to use a tool.");
  }
  return title.isString() ? title.toString() : QStringLiteral("Allow this action?");
}

QString VozaPermissionSheets::details(const QJsonObject& toolCall, PermissionOrigin origin) {
  return shownDetails(wholeDetails(toolCall, origin));
}

QString VozaPermissionSheets::shownDetails(const QString& text) {
  if (text.size() <= maximumShownDetails) return text;
  // Lengths here are UTF-16 units, and a cut at 32768 could split a surrogate pair. If the last
  // kept unit is a high surrogate, the cut moves back to 32767. A text of 40000 units otherwise
  // keeps 32768, and the added line names both numbers.
  qsizetype cut = maximumShownDetails;
  if (text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut) + QStringLiteral("\n…\nThe first %1 of %2 characters are shown.")
                              .arg(groupedNumber(cut), groupedNumber(text.size()));
}

QString VozaPermissionSheets::wholeDetails(const QJsonObject& toolCall, PermissionOrigin origin) {
  // A command's words are as long as the agent makes them (up to the
  // request's bound): cut like any other input, or the sheet would hold the
  // window while a screen reader reads it.
  if (origin == PermissionOrigin::runtime && isLocalCommand(toolCall)) {
    QStringList words{quoted(toolCall.value(QStringLiteral("program")).toString())};
    for (const QJsonValue& word : toolCall.value(QStringLiteral("arguments")).toArray()) words.append(quoted(word.toString()));
    return QStringLiteral("Workspace\n") + toolCall.value(QStringLiteral("workspace")).toString() +
           QStringLiteral("\n\nCommand\n") + words.join(QLatin1Char(' '));
  }
  QJsonValue shown;
  if (toolCall.contains(QStringLiteral("rawInput"))) {
    shown = toolCall.value(QStringLiteral("rawInput"));
  } else if (toolCall.contains(QStringLiteral("content"))) {
    shown = toolCall.value(QStringLiteral("content"));
  } else {
    QJsonObject rest = toolCall;
    rest.remove(QStringLiteral("toolCallId"));
    rest.remove(QStringLiteral("title"));
    rest.remove(QStringLiteral("status"));
    shown = rest;
  }
  QString text;
  if (shown.isObject()) text = QString::fromUtf8(QJsonDocument(shown.toObject()).toJson(QJsonDocument::Indented));
  if (shown.isArray()) text = QString::fromUtf8(QJsonDocument(shown.toArray()).toJson(QJsonDocument::Indented));
  return text;
}

void VozaPermissionSheets::request(const QJsonObject& params, PermissionOrigin origin, const PermissionReply& reply) {
  // The request on show has already left pending_, so one sheet and four waiting requests are the
  // most held at once. A further one is answered before this method returns.
  if (static_cast<int>(pending_.size()) >= maximumWaiting || params.isEmpty()) {
    answer(reply, cancelled());
    return;
  }
  const QJsonValue toolCall = params.value(QStringLiteral("toolCall"));
  if (!toolCall.isObject() || !toolCall.toObject().value(QStringLiteral("toolCallId")).isString()) {
    answer(reply, cancelled());
    return;
  }
  const QJsonValue options = params.value(QStringLiteral("options"));
  const QJsonArray list = options.toArray();
  if (!options.isArray() || list.isEmpty() || list.size() > 8) {
    answer(reply, cancelled());
    return;
  }
  std::set<QString> ids;
  for (const QJsonValue& option : list) {
    const QJsonValue id = option.toObject().value(QStringLiteral("optionId"));
    // The reply names the choice by its id alone, so ids must be unique. One empty or repeated id
    // refuses the whole request, not just that option.
    if (!option.isObject() || !id.isString() || id.toString().isEmpty() || !ids.insert(id.toString()).second) {
      answer(reply, cancelled());
      return;
    }
  }
  pending_.push_back(Request{randomUuid(), params, origin, reply});
  presentNext();
}

void VozaPermissionSheets::presentNext() {
  while (!active_ && !pending_.empty()) {
    Request request = std::move(pending_.front());
    pending_.pop_front();
    const PermissionWindowProvider& provider = window_ ? window_ : defaultProvider();
    std::shared_ptr<PermissionSheetWindow> window = provider ? provider() : nullptr;
    if (!window || window->showsSheet()) {
      answer(request.reply, cancelled());
      continue;
    }
    const QJsonValue toolCallValue = request.parameters.value(QStringLiteral("toolCall"));
    const QJsonValue optionsValue = request.parameters.value(QStringLiteral("options"));
    if (!toolCallValue.isObject() || !optionsValue.isArray()) {
      answer(request.reply, cancelled());
      continue;
    }
    const QJsonObject toolCall = toolCallValue.toObject();
    // Measured in UTF-8 bytes of the whole call's indented JSON, before the details text is built;
    // exactly 2097152 bytes still passes.
    if (QJsonDocument(toolCall).toJson(QJsonDocument::Indented).size() > maximumToolCallJson) {
      answer(request.reply, cancelled());
      continue;
    }
    PermissionAlert alert;
    QStringList optionIds;
    bool allows = false;
    // Buttons and optionIds grow in step, so a button index is also an option index. With
    // allow_once a, an unknown kind b and reject_once c, the buttons are Allow once, Decline and
    // Cancel, and the ids are a and c. Index 1 then selects c, while index 2 lies past the ids and
    // becomes cancelled.
    for (const QJsonValue& value : optionsValue.toArray()) {
      const QJsonObject option = value.toObject();
      const QString kind = option.value(QStringLiteral("kind")).toString();
      if (kind == QStringLiteral("allow_once")) {
        alert.buttons.append(QStringLiteral("Allow once"));
        allows = true;
      } else if (kind == QStringLiteral("reject_once")) {
        alert.buttons.append(QStringLiteral("Decline"));
      } else {
        continue;
      }
      optionIds.append(option.value(QStringLiteral("optionId")).toString());
    }
    if (!allows) {
      answer(request.reply, cancelled());
      continue;
    }
    alert.buttons.append(QStringLiteral("Cancel"));
    alert.title = title(toolCall, request.origin);
    QString whole = wholeDetails(toolCall, request.origin);
    alert.details = shownDetails(whole);
    if (whole.size() > maximumShownDetails) alert.whole = std::move(whole);
    const QUuid id = request.id;
    // Set before present(), so that a window which ends the sheet at once already finds it in
    // ended(). The id is copied beforehand because the request is moved away here.
    active_ = Active{std::move(request), optionIds, window};
    const std::weak_ptr<bool> alive = alive_;
    VozaPermissionSheets* self = this;
    window->present(alert, [self, alive, id](int button) {
      if (!alive.expired()) self->ended(id, button);
    });
  }
}

void VozaPermissionSheets::ended(QUuid id, int button) {
  // A callback from a sheet that was cancelled or replaced no longer matches the active id and is
  // ignored.
  if (!active_ || active_->request.id != id) return;
  Active shown = std::move(*active_);
  // A moved-from optional still holds a value, so this reset is what frees the slot. It comes
  // before the reply, which may make a new request and have it shown; presentNext() below then
  // finds the slot taken.
  active_.reset();
  if (button >= 0 && button < shown.optionIds.size()) {
    answer(shown.request.reply, selected(shown.optionIds.at(button)));
  } else {
    answer(shown.request.reply, cancelled());
  }
  presentNext();
}

void VozaPermissionSheets::cancelAll() {
  // Queue and sheet move into locals before a reply runs, so a request made from inside a reply
  // counts as new and isn't swept up in this cancellation.
  std::deque<Request> waiting = std::move(pending_);
  pending_.clear();
  std::optional<Active> shown = std::move(active_);
  active_.reset();
  if (shown) {
    if (shown->window) shown->window->abort();
    answer(shown->request.reply, cancelled());
  }
  for (const Request& request : waiting) answer(request.reply, cancelled());
}

}  // namespace sylvarin
