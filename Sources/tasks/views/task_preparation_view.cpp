/*
 * Shows the preparation of one task and polls for news of it while on screen. The model holds the
 * document, the error, the pending request and the busy flag; each change it signals queues a
 * rebuild, which describes the pane as a list of keyed items, and placing that list reuses the
 * widgets whose keys still match. Buttons and the poll run as coroutines that hold the model by
 * shared pointer and the view or app state by guarded pointer, so they may outlive the view.
 * Leaving the screen or being destroyed cancels the poll first and then moves the model to a new
 * generation.
 */
#include "tasks/views/task_preparation_view.h"

#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "platform/locale_date.h"
#include "platform/locale_time.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "tasks/task_preparation.h"
#include "platform/epoch_seconds.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace sylvarin {

const QString TaskPreparationView::reviewQuestion = QStringLiteral("Have you reviewed the failed preparation\u2019s activity?");
const QString TaskPreparationView::reviewConfirm = QStringLiteral("Reviewed \u2014 start a new preparation");

namespace {

// Set on each button by makeButton() and read back in place(). A push button without the property
// reads as false there, so its enabled state is left alone.
constexpr char waitsWhileBusy[] = "waitsWhileBusy";

// States without an entry, such as "ready", "empty" or "blocked", give an empty string, and
// rebuild() then adds no status label.
QString statusLine(const QString& status) {
  static const QHash<QString, QString> lines{
      {QStringLiteral("loading"), QStringLiteral("Loading preparation...")},
      {QStringLiteral("queued"), QStringLiteral("Waiting for local agent")},
      {QStringLiteral("running"), QStringLiteral("Reviewing task context...")},
      {QStringLiteral("stopping"), QStringLiteral("Stopping preparation...")},
      {QStringLiteral("failed"), QStringLiteral("Preparation stopped before a result was saved.")},
      {QStringLiteral("terminated"), QStringLiteral("Preparation stopped.")},
      {QStringLiteral("stale"), QStringLiteral("Out of date. Refresh before using this preparation.")},
  };
  return lines.value(status);
}

// A missing key and a value of another type both give an empty string, so callers can test for
// emptiness alone.
QString text(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

void tone(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

QLabel* label(const QString& content, QWidget* parent, bool selectable = false) {
  auto* l = new QLabel(content, parent);
  // By default QLabel guesses the format, and text that looks like markup would be rendered as
  // rich text. Here it appears as written.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  if (selectable) l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return l;
}

// A text that may hold a long path or address: it may break after each
// separator (a zero-width space there), and a run without one breaks every
// 24 characters, so that the label wraps inside the pane rather than
// widening it past the window.
QString breakable(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  int run = 0;
  for (const QChar c : text) {
    out.append(c);
    // A label can already wrap at white space, so no break is added and the count starts again.
    if (c.isSpace()) {
      run = 0;
      continue;
    }
    ++run;
    // The character is already in `out`, so the break falls after it. "/usr/lib" gets one after
    // each slash; a run of 30 letters gets one after the 24th, and the remaining 6 start a new
    // count.
    if (c == u'/' || c == u'\\' || c == u'_' || c == u'-' || c == u'.' || run >= 24) {
      out.append(QChar(0x200B));
      run = 0;
    }
  }
  return out;
}

QLabel* sectionTitle(const QString& content, QWidget* parent) {
  auto* l = label(content, parent);
  l->setFont(TypeScale::native(14.875, QFont::DemiBold));
  return l;
}

// A source's link: https exactly (as written), a URL that parses, and no
// user name or password.
std::optional<QUrl> sourceLink(const QJsonObject& source) {
  const QString raw = text(source, QStringLiteral("url"));
  if (raw.section(u':', 0, 0) != u"https") return std::nullopt;
  const QUrl url(raw, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"https" || !url.userInfo().isEmpty() || url.authority().contains(u'@'))
    return std::nullopt;
  return url;
}

// The result's sources when every element is an object of texts; else none.
std::optional<QJsonArray> sourceList(const QJsonObject& result) {
  const QJsonValue value = result.value(QStringLiteral("sources"));
  // An empty array counts as none, so rebuild() adds no "Sources" title for it.
  if (!value.isArray() || value.toArray().isEmpty()) return std::nullopt;
  const QJsonArray list = value.toArray();
  for (const QJsonValue& element : list) {
    // One bad element rejects the whole list: with two sources, a number among the second one's
    // values hides the first as well.
    if (!element.isObject()) return std::nullopt;
    const QJsonObject object = element.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!it.value().isString()) return std::nullopt;
  }
  return list;
}

}  // namespace

TaskPreparationView::TaskPreparationView(AppState& state, CloudRecord task, QWidget* parent)
    : QWidget(parent), state_(state), task_(std::move(task)) {
  setObjectName(QStringLiteral("task-preparation"));
  // The model is tied to the session, account and task id of this moment; current() later compares
  // the first two with the app state's. It is shared because coroutines keep using it after the
  // view has gone.
  model_ = std::make_shared<TaskPreparation>(state_.sessionCloud(), state_.account(), task_.id());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new QWidget(this);
  outer->addWidget(body_);
  layout_ = new QVBoxLayout(body_);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(12);
  // The view is the context of both the connection and the timer, so neither reaches it once it is
  // destroyed. Several changes in one turn queue several rebuilds; the later ones find their keys
  // unchanged and keep the widgets.
  connect(model_.get(), &TaskPreparation::changed, this, [this] {
    // Rebuilt on the next turn: the change may come from one of our buttons.
    QTimer::singleShot(0, this, &TaskPreparationView::rebuild);
  });
  rebuild();
}

TaskPreparationView::~TaskPreparationView() {
  // The loop may be suspended at this point. It owns a share of the model and a token but only a
  // guarded pointer to the view, so it can end by itself at its next check.
  stopPolling();
  // Whatever the model still has in flight publishes nothing now.
  model_->setGeneration(randomUuid());
}

// The model keeps the task id it was built with, so the new record has to be of the same task. It
// affects the status that decides on the action row and the record that startPreparation() sends.
void TaskPreparationView::setTask(CloudRecord task) {
  task_ = std::move(task);
  rebuild();
}

// A document without a text state, as before the first answer, counts as "loading". The poll
// treats that as idle, not active.
QString TaskPreparationView::status() const {
  const QJsonValue state = model_->view().value(QStringLiteral("state"));
  return state.isString() ? state.toString() : QStringLiteral("loading");
}

// Asked afresh around each wait rather than remembered, because the session, the account and the
// open task can all change while a read is suspended. The view also stops being current when
// another task is opened in the detail pane.
bool TaskPreparationView::current() const {
  if (!state_.authenticated()) return false;
  if (model_->cloud()->boundSession() != std::optional<QUuid>(state_.sessionToken())) return false;
  if (model_->account() != state_.account()) return false;
  return state_.taskDetail() && state_.taskDetail()->id() == task_.id();
}

void TaskPreparationView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  startPolling();
}

void TaskPreparationView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hide that is not a leave keeps the poll and the generation; the next show finds `polling_`
  // set and starts no second loop.
  if (!viewLeaves(*this, *event)) return;
  stopPolling();
  // Cancelling ends the loop but not a read already under way, as read() is not given the token.
  // The new generation is what makes its late answer count for nothing.
  model_->setGeneration(randomUuid());
}

void TaskPreparationView::startPolling() {
  if (polling_) return;
  polling_.emplace();
  // The loop gets a guarded view, its own share of the model and a token, so it does not keep the
  // view alive. The clock goes as a plain pointer into the app state, which has to outlive the
  // loop.
  spawn(poll(QPointer<TaskPreparationView>(this), model_, polling_->token(), &state_.clock()));
}

void TaskPreparationView::stopPolling() {
  if (!polling_) return;
  polling_->cancel();
  polling_.reset();
}

QCoro::Task<> TaskPreparationView::poll(QPointer<TaskPreparationView> self, std::shared_ptr<TaskPreparation> model,
                                        CancellationToken token, Clock* clock) {
  while (!token.isCancelled() && self && self->current()) {
    const TaskPreparation::IsCurrent isCurrent = [self] { return self && self->current(); };
    co_await model->read(isCurrent);
    // The view may have been destroyed during the read, so this check has to come before status()
    // is called on it.
    if (token.isCancelled() || !self) co_return;
    const QString status = self->status();
    // Only these three states can move on without the user, so they get the active interval;
    // "loading", "failed" and the rest get the idle one. The token goes to the sleep too, and the
    // loop condition is checked again after it.
    const bool active = status == u"queued" || status == u"running" || status == u"stopping";
    const Clock::Duration pause = active ? activeInterval : idleInterval;
    co_await clock->sleepFor(pause, token);
  }
}

// `reviewed` is empty for a first start, a retry and a refresh. Only the confirmation after a
// failure fills it, with the failed preparation's id and its review revision.
void TaskPreparationView::startPreparation(const QString& kind, std::optional<QMap<QString, QString>> reviewed) {
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would live in the closure, which is destroyed at the end of this statement with
  // the coroutine perhaps still suspended. The task is copied too, so a later setTask() does not
  // alter a start already made.
  spawn([](QPointer<AppState> state, CloudRecord task, QString kind, std::shared_ptr<TaskPreparation> model,
           std::optional<QMap<QString, QString>> reviewed) -> QCoro::Task<> {
    if (!state) co_return;
    co_await state->prepareTask(task, kind, model, reviewed);
  }(QPointer<AppState>(&state_), task_, kind, model_, std::move(reviewed)));
}

// An item of the view: the texts and values it shows and acts on make its
// key. A rebuild keeps every item whose key is unchanged (its focus, its
// selection, the screen reader's place on it) and makes only the others.
struct TaskPreparationView::Item {
  QString key;
  // Called by place() only when no shown widget has the key. Whatever the widget shows or acts on
  // must therefore be part of the key, or a kept widget would go on showing the old value.
  std::function<QWidget*(QWidget* parent)> make;
  Qt::Alignment alignment;
};

// Each block below appends items in display order, and no widget is made or removed before
// place(). The busy flag stays out of the keys and is passed separately, so that turning busy does
// not replace the buttons.
void TaskPreparationView::rebuild() {
  const TaskPreparation& model = *model_;
  const QJsonObject& document = model.view();
  const QString state = status();
  const bool busy = model.busy();
  QList<Item> items;
  const auto add = [&items](QString key, std::function<QWidget*(QWidget*)> make, Qt::Alignment alignment = {}) {
    items.append(Item{std::move(key), std::move(make), alignment});
  };
  // A label's key: its kind, name and text. Its text may come from the
  // service or the model: the label lays out its start.
  const auto addLabel = [&add](const QString& kind, const QString& name, const QString& content, bool selectable,
                               std::function<void(QLabel*)> style = {}) {
    // The control character keeps the parts apart, as in "status", "preparation-status" and
    // "Waiting for local agent". The key holds the full content though the label shows its start,
    // so a change past the cut still makes a new label.
    add(kind + u'\x1f' + name + u'\x1f' + content, [=](QWidget* parent) {
      QLabel* l = label(LongText::labelText(content), parent, selectable);
      if (!name.isEmpty()) l->setObjectName(name);
      if (style) style(l);
      return l;
    });
  };
  // Prose the model writes, read in full before it is used: a label of its
  // start and, when that is not all, "Show all" under it for the whole,
  // titled `title`.
  const auto addProse = [&add](const QString& kind, const QString& name, const QString& content, const QString& title) {
    add(kind + u'\x1f' + name + u'\x1f' + content, [=](QWidget* parent) -> QWidget* {
      // The choice between a plain label and a holder is made once, when the widget is made. That
      // is enough because the content is in the key: longer text is a new item.
      if (!LongText::start(content, LongText::labelCharacters, LongText::labelLines).cut) {
        QLabel* l = label(content, parent, true);
        if (!name.isEmpty()) l->setObjectName(name);
        return l;
      }
      auto* holder = new QWidget(parent);
      auto* column = new QVBoxLayout(holder);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(6);
      QLabel* l = label(QString(), holder, true);
      if (!name.isEmpty()) l->setObjectName(name);
      column->addWidget(l);
      LongText::showStart(l, column, content, title);
      return holder;
    });
  };
  const auto addTitle = [&add](const QString& content) {
    add(QStringLiteral("title\x1f") + content, [content](QWidget* parent) { return sectionTitle(content, parent); });
  };
  // A button's key: its title and what its action acts on. Buttons marked
  // to wait are enabled and disabled with the model's busy flag in place.
  const auto makeButton = [this](QWidget* parent, const QString& title, bool waits, std::function<void()> action) {
    auto* b = new QPushButton(title, parent);
    b->setProperty(waitsWhileBusy, waits);
    // The view is the context, not the button's parent row, because the actions capture `this`;
    // the connection goes when the view does.
    connect(b, &QPushButton::clicked, this, std::move(action));
    return b;
  };
  const auto addButton = [&add, makeButton](const QString& key, const QString& title, bool waits, std::function<void()> action) {
    // `action` is captured by copy and runs long after this rebuild, so `key` has to name the
    // values inside it. Left alignment keeps the button at its own width.
    add(QStringLiteral("button\x1f") + title + u'\x1f' + key,
        [=](QWidget* parent) { return makeButton(parent, title, waits, action); }, Qt::AlignLeft);
  };

  // The key never changes, so one header lasts through all rebuilds.
  add(QStringLiteral("header"), [](QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(sectionTitle(QStringLiteral("Preparation"), header));
    row->addStretch(1);
    auto* progress = new QProgressBar(header);
    // A range of 0 to 0 makes a moving bar without a percentage. place() finds it by its object
    // name to show or hide it.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(40, 6);
    progress->setObjectName(QStringLiteral("preparation-progress"));
    row->addWidget(progress);
    return header;
  });
  if (!model.error().isEmpty()) {
    const QString error = model.error();
    addLabel(QStringLiteral("error"), QStringLiteral("preparation-error"), error, false, [error](QLabel* l) {
      tone(l, Palette::accent());
      const QString shown = LongText::labelText(error);
      // The text is shortened first and given its break points after, so the added characters do
      // not count towards the label's limit. The accessible name takes the text without them.
      l->setText(breakable(shown));
      l->setAccessibleName(shown);
      // Its width is the pane's, whatever the text; its lines from the top.
      l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    });
  }
  // While a request is pending the action row further down is left out, so this is the one button
  // that starts a preparation. It repeats the pending kind.
  if (model.pending()) {
    const QString kind = model.pending()->kind;
    addButton(kind, QStringLiteral("Retry pending preparation"), true, [this, kind] { startPreparation(kind, std::nullopt); });
  }
  // A read that failed has nothing loading: its error says what happened
  // (a reload shows its progress in the header).
  const QString line = state == u"loading" && !model.error().isEmpty() ? QString() : statusLine(state);
  if (!line.isEmpty()) {
    addLabel(QStringLiteral("status"), QStringLiteral("preparation-status"), line, false,
             [](QLabel* l) { tone(l, Palette::muted()); });
  }
  const QJsonValue resultValue = document.value(QStringLiteral("result"));
  const QString signal = text(document, QStringLiteral("latest_signal"));
  // This and "What changed" exclude each other: the signal needs a stale state or no result, the
  // change a result that is not stale. A stale result with a signal thus shows the signal,
  // followed by the result's gap, review time and deliverable.
  if ((state == u"stale" || !resultValue.isObject()) && !signal.isEmpty()) {
    addTitle(QStringLiteral("Latest saved update"));
    addProse(QStringLiteral("signal"), QString(), signal, QStringLiteral("Latest saved update"));
  }
  if (resultValue.isObject()) {
    const QJsonObject result = resultValue.toObject();
    const QString change = text(result, QStringLiteral("change"));
    if (state != u"stale" && !change.isEmpty()) {
      addTitle(QStringLiteral("What changed"));
      addProse(QStringLiteral("change"), QString(), change, QStringLiteral("What changed"));
    }
    const QString gap = text(result, QStringLiteral("gap"));
    if (!gap.isEmpty()) addProse(QStringLiteral("gap"), QString(), gap, QStringLiteral("What is missing"));
    // A value that yields no date leaves the line out.
    if (const std::optional<QDateTime> reviewed = epochSecondsDateTime(document.value(QStringLiteral("reviewed_at")))) {
      const QDateTime moment = reviewed->toLocalTime();
      const QLocale locale;
      const QString when = abbreviatedDate(moment.date(), locale) + QStringLiteral(", ") + shortTimeText(locale, moment.time());
      addLabel(QStringLiteral("reviewed"), QStringLiteral("preparation-reviewed"), QStringLiteral("Reviewed ") + when, false,
               [](QLabel* l) {
                 l->setFont(TypeScale::native(13.125, QFont::Normal));
                 tone(l, Palette::muted());
               });
    }
    const QJsonValue deliverableValue = result.value(QStringLiteral("deliverable"));
    if (deliverableValue.isObject()) {
      const QJsonObject deliverable = deliverableValue.toObject();
      // Any kind other than "email", a missing one included, is laid out as a meeting brief.
      if (document.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("email"))) {
        addTitle(QStringLiteral("Email draft"));
        addLabel(QStringLiteral("subject"), QString(), text(deliverable, QStringLiteral("subject")), false);
        const QString draft = text(deliverable, QStringLiteral("body"));
        addProse(QStringLiteral("draft"), QStringLiteral("preparation-draft"), draft, QStringLiteral("Email draft"));
        // In other states, such as "stale", the draft can still be read but has no copy button.
        if (state == u"ready") {
          // The draft is itself the key: the title is the same for each draft, and a kept button
          // would go on copying the text it captured earlier.
          addButton(draft, QStringLiteral("Copy draft"), false, [draft] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(draft);
          });
        }
      } else {
        addTitle(QStringLiteral("Meeting brief"));
        addLabel(QStringLiteral("timing"), QString(), text(deliverable, QStringLiteral("timing")), false);
        addProse(QStringLiteral("brief change"), QString(), text(deliverable, QStringLiteral("change")),
                 QStringLiteral("Meeting brief"));
        addTitle(QStringLiteral("Topics"));
        const QJsonValue topics = deliverable.value(QStringLiteral("topics"));
        // One topic that is not text drops all the bullets, though the title stays. An empty array
        // passes the test and adds none.
        bool allText = topics.isArray();
        if (allText)
          for (const QJsonValue& topic : topics.toArray()) allText = allText && topic.isString();
        if (allText) {
          // The position is part of the key. When A, B becomes X, A, B, each topic sits at a new
          // place or is new, so all three labels are made again.
          int position = 0;
          for (const QJsonValue& topic : topics.toArray())
            addLabel(QStringLiteral("topic %1").arg(position++), QString(), QStringLiteral("\u2022 ") + topic.toString(), false);
        }
        addTitle(QStringLiteral("Decision needed"));
        addProse(QStringLiteral("decision"), QString(), text(deliverable, QStringLiteral("decision")),
                 QStringLiteral("Decision needed"));
      }
    }
    if (const std::optional<QJsonArray> sources = sourceList(result)) {
      addTitle(QStringLiteral("Sources"));
      int position = 0;
      for (const QJsonValue& element : *sources) {
        const QJsonObject source = element.toObject();
        // Taken before the link is checked, so a source that is skipped still uses up its number.
        const int at = position++;
        const std::optional<QUrl> url = sourceLink(source);
        if (!url) continue;
        const QJsonValue title = source.value(QStringLiteral("label"));
        // sourceList() has already refused values that are not text, so the fallback stands for a
        // missing label.
        const QString shown =
            title.isString() ? LongText::labelText(title.toString()) : QStringLiteral("Original source");
        const QUrl target = *url;
        add(QStringLiteral("source %1\x1f").arg(at) + shown + u'\x1f' + target.toString(),
            [this, shown, target](QWidget* parent) {
              auto* link = new PlainButton(shown, parent);
              link->setObjectName(QStringLiteral("preparation-source"));
              link->setTextColor(Palette::accent());
              connect(link, &QAbstractButton::clicked, this, [this, target] {
                // The handler may be unset, and a click then does nothing.
                if (state_.openLink) state_.openLink(target);
              });
              return link;
            },
            Qt::AlignLeft);
      }
    }
  }
  const QJsonValue id = document.value(QStringLiteral("id"));
  if (id.isString()) {
    const QString conversation = id.toString();
    addButton(conversation, QStringLiteral("Open conversation"), false, [this, conversation] {
      spawn([](QPointer<AppState> state, QString id) -> QCoro::Task<> {
        if (!state) co_return;
        co_await state->openChat(id, std::nullopt, true);
      }(QPointer<AppState>(&state_), conversation));
    });
  }
  // A closed task, or one with a request pending, gets no row at all, which differs from the empty
  // row of the last branch.
  if (task_[QStringLiteral("status")] == u"open" && !model.pending()) {
    const QJsonValue kind = document.value(QStringLiteral("kind"));
    // The row's key names its buttons and what they act on.
    QString rowKey;
    std::function<void(QWidget*, QHBoxLayout*)> fill;
    if (state == u"empty") {
      rowKey = QStringLiteral("prepare");
      fill = [this, makeButton](QWidget* row, QHBoxLayout* layout) {
        layout->addWidget(makeButton(row, QStringLiteral("Prepare email"), true,
                                     [this] { startPreparation(QStringLiteral("email"), std::nullopt); }));
        layout->addWidget(makeButton(row, QStringLiteral("Prepare meeting"), true,
                                     [this] { startPreparation(QStringLiteral("meeting"), std::nullopt); }));
      };
    } else if ((state == u"ready" || state == u"blocked" || state == u"stale" || state == u"terminated") &&
               kind.isString()) {
      // A refresh repeats the kind of the document on show; without a kind there is nothing to
      // repeat, and the row stays empty.
      const QString k = kind.toString();
      rowKey = QStringLiteral("refresh\x1f") + k;
      fill = [this, makeButton, k](QWidget* row, QHBoxLayout* layout) {
        layout->addWidget(makeButton(row, QStringLiteral("Refresh"), true, [this, k] { startPreparation(k, std::nullopt); }));
      };
    } else if (state == u"failed" && id.isString() && kind.isString() &&
               document.value(QStringLiteral("review_revision")).isString()) {
      // All three values go into the key, so a newer failure or revision makes a new button and
      // the confirmation names the failure the row was built for.
      const QString targetID = id.toString();
      const QString revision = document.value(QStringLiteral("review_revision")).toString();
      const QString k = kind.toString();
      rowKey = QStringLiteral("review\x1f") + targetID + u'\x1f' + revision + u'\x1f' + k;
      fill = [this, makeButton, targetID, revision, k](QWidget* row, QHBoxLayout* layout) {
        layout->addWidget(makeButton(row, QStringLiteral("Prepare again after review"), true, [this, targetID, revision, k] {
          // The box belongs to the window, and open() returns at once, so a rebuild may replace
          // this button while the question is still up. The box deletes itself when closed.
          auto* box = new QMessageBox(QMessageBox::Question, QString(), reviewQuestion, QMessageBox::NoButton, window());
          box->setAttribute(Qt::WA_DeleteOnClose);
          box->setTextFormat(Qt::PlainText);
          QPushButton* confirm = box->addButton(reviewConfirm, QMessageBox::AcceptRole);
          box->addButton(QMessageBox::Cancel);
          confirmation_ = box;
          QPointer<TaskPreparationView> self(this);
          // Works on copies of the values and on the view, not on the button, which may be gone by
          // the time the user confirms. Cancelling starts nothing.
          connect(confirm, &QPushButton::clicked, this, [self, targetID, revision, k] {
            if (self)
              self->startPreparation(k, QMap<QString, QString>{{QStringLiteral("id"), targetID}, {QStringLiteral("revision"), revision}});
          });
          box->open();
        }));
      };
    } else {
      // States such as "queued" or "running" end here: `fill` stays empty, and the maker below
      // tests for that before calling it.
      rowKey = QStringLiteral("none");
    }
    add(QStringLiteral("actions\x1f") + rowKey, [fill](QWidget* parent) {
      auto* row = new QWidget(parent);
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      if (fill) fill(row, layout);
      layout->addStretch(1);
      return row;
    });
  }
  if (!model.error().isEmpty()) {
    addButton(QString(), QStringLiteral("Reload preparation"), true, [this] {
      // A single read outside the poll loop, so it does not wait for the current pause to end. It
      // shares the model with the loop and drops out by the same currency check.
      spawn([](QPointer<TaskPreparationView> self, std::shared_ptr<TaskPreparation> model) -> QCoro::Task<> {
        const TaskPreparation::IsCurrent isCurrent = [self] { return self && self->current(); };
        co_await model->read(isCurrent);
      }(QPointer<TaskPreparationView>(this), model_));
    });
  }
  place(items, busy);
}

void TaskPreparationView::place(const QList<Item>& items, bool busy) {
  // A focused button that goes or waits would hand the keyboard to the next
  // control of the window, out of the pane (the header's first tab): the
  // view holds it meanwhile, and gives it back where the button is still
  // there to take it.
  const QPointer<QWidget> focused = QApplication::focusWidget();
  const bool focusInside = focused && body_->isAncestorOf(focused);
  if (focusInside) setFocus(Qt::OtherFocusReason);
  QHash<QString, QWidget*> kept;
  QList<QWidget*> order;
  for (const Item& item : items) {
    // Two equal items (two equal topics) are told apart by their order.
    QString key = item.key;
    while (kept.contains(key)) key += u'+';
    // Equal keys k, k become k and k+, and the same order next time finds the same widgets. take()
    // removes each match from `shown_`, so after the loop that holds just the widgets no item has
    // claimed.
    QWidget* widget = shown_.take(key);
    if (!widget) widget = item.make(body_);
    kept.insert(key, widget);
    order.append(widget);
  }
  // What is no longer shown goes at once; deleted later, as one of its
  // buttons may be the sender of the change that led here.
  for (QWidget* gone : std::as_const(shown_)) {
    gone->hide();
    // Out of `body_` at once, so that the searches and the focus test below do not meet a widget
    // that is only waiting to be deleted.
    gone->setParent(nullptr);
    gone->deleteLater();
  }
  shown_ = kept;
  while (QLayoutItem* item = layout_->takeAt(0)) delete item;
  // Deleting the layout's items leaves their widgets alive. Adding them again in list order puts
  // kept and new ones in their right places; `order[i]` belongs to `items[i]`.
  for (qsizetype i = 0; i < order.size(); ++i) {
    layout_->addWidget(order[i], 0, items[i].alignment);
    order[i]->show();
  }
  if (auto* progress = body_->findChild<QProgressBar*>(QStringLiteral("preparation-progress"))) progress->setVisible(busy);
  // Done on each placement, for kept buttons as well as new ones, since the busy flag is in no
  // key. The search is recursive and so reaches the buttons inside the action row.
  for (QPushButton* b : body_->findChildren<QPushButton*>()) {
    if (b->property(waitsWhileBusy).toBool()) b->setEnabled(!busy);
  }
  // A button that was removed is no longer under `body_`, and one that waits is disabled while
  // busy. In both cases the view keeps the focus.
  if (focusInside && focused && body_->isAncestorOf(focused) && focused->isEnabled() && focused->isVisibleTo(this))
    focused->setFocus(Qt::OtherFocusReason);
}

}  // namespace sylvarin
