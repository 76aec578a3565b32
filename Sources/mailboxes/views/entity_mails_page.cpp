/*
 * Shows an entity's mail conversations beside the open conversation's messages, drawn as cards
 * indented by reply depth. Clicks become calls on the reader, and the reader's signals bring
 * refreshList or refreshThread, which read its state afresh and set the widgets from it. Copies of
 * the conversations, messages and expanded ids last shown tell whether rows or cards must be
 * remade. Cards are made in order and only as far as scrolling needs, with built_ and builtHeight_
 * marking the progress. build() has to run before either refresh, since both write to the widgets
 * it creates.
 */
#include "mailboxes/views/entity_mails_page.h"

#include "ui/long_text.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/plain_label.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "mailboxes/views/message_list.h"
#include "platform/epoch_seconds.h"
#include "platform/locale_time.h"
#include "platform/spawn.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

QProgressBar* spinner(QWidget* parent, int width) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 0);  // busy
  bar->setTextVisible(false);
  bar->setFixedWidth(width);
  return bar;
}

// The reply toggle: a plain button whose accessibility value says whether
// the replies under it are shown, as the disclosure headers do.
class ReplyToggle : public PlainButton {
 public:
  ReplyToggle(const QString& title, bool expanded, QWidget* parent) : PlainButton(title, parent), expanded_(expanded) {
    static const bool installed = [] {
      QAccessible::installFactory(&ReplyToggle::factory);
      return true;
    }();
    Q_UNUSED(installed);
    // Set before the query below, because factory() recognises a toggle by this name and would
    // return null without it.
    setObjectName(QStringLiteral("reply-toggle"));
    // An interface resolved while the button was still being made (with
    // accessibility on) is a plain button's; drop it so ours is made.
    if (QAccessibleInterface* early = QAccessible::queryAccessibleInterface(this))
      if (!dynamic_cast<Accessible*>(early)) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(early));
  }
  bool expanded() const { return expanded_; }

 private:
  class Accessible final : public QAccessibleWidget {
   public:
    explicit Accessible(ReplyToggle* toggle) : QAccessibleWidget(toggle, QAccessible::Button) {}
    QString text(QAccessible::Text kind) const override {
      const auto* toggle = static_cast<const ReplyToggle*>(widget());
      if (kind == QAccessible::Name) return toggle->title();
      if (kind == QAccessible::Value) return toggle->expanded() ? QStringLiteral("Expanded") : QStringLiteral("Collapsed");
      return QAccessibleWidget::text(kind);
    }
  };
  // Answers for toggles only and returns null for other objects, which lets Qt go on to its other
  // factories. ReplyToggle has no Q_OBJECT, so it shares its base's meta-object and qobject_cast
  // could not tell it apart; hence the name test and then a dynamic_cast to confirm the type.
  static QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->objectName() == u"reply-toggle")
      if (auto* toggle = dynamic_cast<ReplyToggle*>(widget)) return new Accessible(toggle);
    return nullptr;
  }
  // Fixed for the life of the button: when the expanded set changes, rebuildCards makes a new
  // toggle with the new state.
  bool expanded_;
};

// Converts to local time, since the callers show the day and hour by the user's clock. A value
// that gives no time stays nullopt, and the callers then leave the date out.
std::optional<QDateTime> instant(const QJsonValue& value) {
  const std::optional<QDateTime> at = epochSecondsDateTime(value);
  return at ? std::optional(at->toLocalTime()) : std::nullopt;
}

}  // namespace

// Clamps on both sides: depth 2 gives 32, depth 7 gives 4 * 16 = 64 and a negative depth gives 0,
// so a long reply chain can't squeeze its text into a sliver.
int EntityMailsPage::indent(int depth) { return std::min(std::max(depth, 0), 4) * 16; }

// The sign shows what a click would do: minus while the replies are open, plus while they are
// closed. A count other than 1 takes the plural, 0 included.
QString EntityMailsPage::toggleTitle(int replies, bool expanded) {
  return (expanded ? QStringLiteral("\u2212 ") : QStringLiteral("+ ")) + QString::number(replies) +
         (replies == 1 ? QStringLiteral(" reply") : QStringLiteral(" replies"));
}

bool EntityMailsPage::opensSource(const QString& text) {
  // The scheme as written (QUrl lower-cases it).
  const QString scheme = text.section(u':', 0, 0);
  // Compared with case on the raw text, so a scheme written HTTPS is refused, although QUrl would
  // report it as https.
  if (scheme != u"http" && scheme != u"https") return false;
  const QUrl url(text, QUrl::StrictMode);
  // The last test looks at the raw authority, the part between the second and third slash. It
  // catches an authority such as @host, whose empty user name passes the tests on the parsed
  // address. For host/a@b the section is just host, so an @ in the path is allowed.
  return url.isValid() && url.userName().isEmpty() && url.password().isEmpty() && !url.userInfo().contains(u':') &&
         !text.section(u'/', 2, 2).contains(u'@');
}

QString EntityMailsPage::statusLine(bool connected, bool complete) {
  if (!connected) return QStringLiteral("Gmail is not connected.");
  if (!complete) return QStringLiteral("Loading mail history...");
  return {};
}

EntityMailsPage::EntityMailsPage(std::shared_ptr<Cloud> cloud, QString entity,
                                 std::function<void(const QUrl&)> openLink, QWidget* parent)
    : QWidget(parent), reader_(new EntityMailReader(std::move(cloud), std::move(entity), this)),
      openLink_(std::move(openLink)) {
  setObjectName(QStringLiteral("EntityMailsPage"));
  build();
  // selectedChanged, conversationsChanged and listLoadingChanged stand in both lists: the left
  // side needs them for highlight, rows and spinner, the right side for its title and the "No
  // mail" line.
  for (auto signal : {&EntityMailReader::conversationsChanged, &EntityMailReader::selectedChanged,
                      &EntityMailReader::listNextChanged, &EntityMailReader::connectedChanged,
                      &EntityMailReader::completeChanged, &EntityMailReader::listLoadingChanged,
                      &EntityMailReader::errorChanged})
    connect(reader_, signal, this, &EntityMailsPage::refreshList);
  for (auto signal : {&EntityMailReader::messagesChanged, &EntityMailReader::selectedChanged,
                      &EntityMailReader::messageNextChanged, &EntityMailReader::threadLoadingChanged,
                      &EntityMailReader::threadErrorChanged, &EntityMailReader::expandedChanged,
                      &EntityMailReader::listLoadingChanged, &EntityMailReader::conversationsChanged})
    connect(reader_, signal, this, &EntityMailsPage::refreshThread);
  refreshList();
  refreshThread();
  spawn(reader_->load(false));
}

EntityMailsPage::~EntityMailsPage() {
  // Disconnecting comes first, so a signal sent while close() runs can't call a refresh on a page
  // being torn down. The reader is a child object and is deleted later, by the base class
  // destructor.
  disconnect(reader_, nullptr, this, nullptr);
  reader_->close();
}

void EntityMailsPage::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(16);

  status_ = plainLabel(QString(), this, &Palette::muted());
  status_->setObjectName(QStringLiteral("mails-status"));
  layout->addWidget(status_);

  errorRow_ = new QWidget(this);
  auto* errorLayout = new QHBoxLayout(errorRow_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  error_ = plainLabel(QString(), errorRow_, &Palette::accent());
  error_->setWordWrap(true);
  auto* retry = new QPushButton(QStringLiteral("Retry"), errorRow_);
  errorLayout->addWidget(error_, 1);
  errorLayout->addWidget(retry);
  layout->addWidget(errorRow_);
  connect(retry, &QPushButton::clicked, this, [this] { spawn(reader_->load(false)); });

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  layout->addWidget(split, 1);

  auto* left = new QWidget(split);
  left->setMinimumWidth(220);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  list_ = new MessageList(left);
  list_->setObjectName(QStringLiteral("mail-conversations"));
  list_->setAccessibleName(QStringLiteral("Conversations"));
  listSpinner_ = spinner(left, 40);
  older_ = new QPushButton(QStringLiteral("Load older"), left);
  leftLayout->addWidget(list_, 1);
  leftLayout->addWidget(listSpinner_, 0, Qt::AlignHCenter);
  leftLayout->addWidget(older_);
  connect(older_, &QPushButton::clicked, this, [this] { spawn(reader_->load(true)); });
  connect(list_, &MessageList::chosen, this, [this](const std::optional<QString>& id) {
    // refreshList sets rows and highlight with updating_ raised, so a choice the list reports
    // meanwhile isn't taken for a click.
    if (updating_) return;
    // The reader sets `selected`; the highlight follows it, not the click.
    if (id) spawn(reader_->open(*id, false));
    refreshList();
  });

  scroll_ = new QScrollArea(split);
  scroll_->setMinimumWidth(360);
  scroll_->setWidgetResizable(true);
  // Made without a parent because setWidget below hands it to the scroll area, which then owns it.
  content_ = new QWidget;
  rows_ = new QVBoxLayout(content_);
  rows_->setContentsMargins(16, 0, 16, 0);
  rows_->setSpacing(20);
  title_ = plainLabel(QString(), content_);
  title_->setObjectName(QStringLiteral("thread-title"));
  title_->setFont(TypeScale::native(17.5, QFont::Medium));
  title_->setWordWrap(true);
  rows_->addWidget(title_);
  threadErrorRow_ = new QWidget(content_);
  auto* threadErrorLayout = new QHBoxLayout(threadErrorRow_);
  threadErrorLayout->setContentsMargins(0, 0, 0, 0);
  threadError_ = plainLabel(QString(), threadErrorRow_, &Palette::accent());
  threadError_->setWordWrap(true);
  threadRetry_ = new QPushButton(QStringLiteral("Retry"), threadErrorRow_);
  threadErrorLayout->addWidget(threadError_, 1);
  threadErrorLayout->addWidget(threadRetry_);
  rows_->addWidget(threadErrorRow_);
  connect(threadRetry_, &QPushButton::clicked, this, [this] {
    // Reads the selection at the moment of the click, since the button outlives many selections.
    // Without one there is no conversation to open, and refreshThread hides the button.
    if (reader_->selected()) spawn(reader_->open(*reader_->selected(), false));
  });
  cards_ = new QWidget(content_);
  cardRows_ = new QVBoxLayout(cards_);
  cardRows_->setContentsMargins(0, 0, 0, 0);
  cardRows_->setSpacing(20);
  rows_->addWidget(cards_);
  threadSpinner_ = spinner(content_, 80);
  rows_->addWidget(threadSpinner_, 0, Qt::AlignHCenter);
  noMail_ = plainLabel(QStringLiteral("No mail"), content_, &Palette::muted());
  rows_->addWidget(noMail_);
  moreMessages_ = new QPushButton(QStringLiteral("Load more messages"), content_);
  rows_->addWidget(moreMessages_, 0, Qt::AlignLeft);
  rows_->addStretch(1);
  scroll_->setWidget(content_);
  connect(moreMessages_, &QPushButton::clicked, this, [this] {
    if (reader_->selected()) spawn(reader_->open(*reader_->selected(), true));
  });
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { ensureCards(); });

  split->addWidget(left);
  split->addWidget(scroll_);
  split->setSizes({250, 600});
}

void EntityMailsPage::refreshList() {
  updating_ = true;
  const QString status = statusLine(reader_->connected(), reader_->complete());
  status_->setText(status);
  status_->setVisible(!status.isEmpty());
  error_->setText(reader_->error());
  errorRow_->setVisible(!reader_->error().isEmpty());
  // Rows are remade only when the records differ; a change of loading state or error alone leaves
  // them as they are.
  if (reader_->conversations() != shownConversations_) {
    shownConversations_ = reader_->conversations();
    QList<MessageListRow> rows;
    rows.reserve(shownConversations_.size());
    for (const CloudRecord& conversation : std::as_const(shownConversations_)) {
      MessageListRow row{conversation.id(), conversation[QStringLiteral("subject")], {}, false};
      if (const std::optional<QDateTime> last = instant(conversation.fields.value(QStringLiteral("last_at"))))
        row.secondary.append(QLocale().toString(last->date(), QLocale::ShortFormat));
      rows.append(std::move(row));
    }
    list_->setRows(std::move(rows));
  }
  list_->showChosen(reader_->selected());
  listSpinner_->setVisible(reader_->listLoading());
  older_->setVisible(reader_->listNext().has_value());
  older_->setEnabled(!reader_->listLoading());
  updating_ = false;
}

void EntityMailsPage::refreshThread() {
  QString title;
  // The title comes from the conversation list, not from the messages. If the selected id isn't
  // among the loaded conversations, the flag stays false and the label is hidden. The text alone
  // couldn't tell this apart from a conversation with an empty subject.
  bool titled = false;
  if (reader_->selected())
    for (const CloudRecord& c : reader_->conversations())
      if (c.id() == *reader_->selected()) {
        title = c[QStringLiteral("subject")];
        titled = true;
        break;
      }
  title_->setText(confinedText(LongText::labelText(title)));
  title_->setVisible(titled);
  threadError_->setText(reader_->threadError());
  threadErrorRow_->setVisible(!reader_->threadError().isEmpty());
  threadRetry_->setVisible(reader_->selected().has_value());
  // Remaking the cards is costly and drops a text selection in them, so it waits for a change in
  // the messages or the expanded set; loading and error signals pass it by.
  if (reader_->messages() != shownMessages_ || reader_->expanded() != shownExpanded_) rebuildCards();
  threadSpinner_->setVisible(reader_->threadLoading());
  // Waits for the list to stop loading, so the line doesn't show while the first conversations are
  // on their way.
  noMail_->setVisible(!reader_->selected() && !reader_->listLoading());
  moreMessages_->setVisible(reader_->messageNext().has_value() && reader_->selected().has_value());
  moreMessages_->setEnabled(!reader_->threadLoading());
}

// Starts the cards over. The copies are taken before ensureCards runs, because that builds from
// shownMessages_ and not from the reader.
void EntityMailsPage::rebuildCards() {
  shownMessages_ = reader_->messages();
  shownExpanded_ = reader_->expanded();
  // Later: the toggle that asked for this may still be in its click.
  while (QLayoutItem* item = cardRows_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Deletion waits for the event loop, so the old card is hidden now; otherwise it could stay
      // visible among the new ones until then.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  // Both counters go back together: a stale builtHeight_ would make ensureCards stop before the
  // view is filled.
  built_ = 0;
  builtHeight_ = 0;
  ensureCards();
}

// A taller viewport extends the reach without scrolling, so the resize has to ask for cards
// itself.
void EntityMailsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ensureCards();
}

// Cards are made as they come near the viewport: while the cards made so far
// end less than two screens below the top of what is on show.
void EntityMailsPage::ensureCards() {
  // With the bar at 0 and a viewport 300 high, the floor of 400 applies and the reach is 800.
  // Cards of 300 plus 20 spacing bring builtHeight_ to 320, 640 and 960, so three are made before
  // the loop stops. The floor keeps cards coming while the viewport is still tiny.
  const int reach = scroll_->verticalScrollBar()->value() + 2 * std::max(scroll_->viewport()->height(), 400);
  while (built_ < shownMessages_.size() && builtHeight_ <= reach) {
    QWidget* card = makeCard(shownMessages_[built_]);
    cardRows_->addWidget(card);
    // Takes the size hint, as the new card has not been laid out yet. The sum is an estimate that
    // only decides when to stop.
    builtHeight_ += card->sizeHint().height() + cardRows_->spacing();
    ++built_;
  }
}

// Builds one message's card and leaves placing it to ensureCards. Date, link and toggle are left
// out when the message has none, while an empty body is replaced by a notice.
QWidget* EntityMailsPage::makeCard(const EntityMailReader::VisibleMessage& row) {
  auto* card = new QWidget(cards_);
  card->setObjectName(QStringLiteral("card:") + row.id());
  auto* lines = new QVBoxLayout(card);
  lines->setContentsMargins(indent(row.depth), 0, 0, 0);
  lines->setSpacing(10);
  const CloudRecord& mail = row.mail;

  auto* header = new QHBoxLayout;
  auto* sender = plainLabel(confinedText(LongText::labelText(mail[QStringLiteral("sender")])), card);
  sender->setObjectName(QStringLiteral("sender"));
  sender->setFont(TypeScale::native(13, QFont::Medium));
  header->addWidget(sender, 0, Qt::AlignTop);
  header->addStretch(1);
  if (const std::optional<QDateTime> at = instant(mail.fields.value(QStringLiteral("sent_at")))) {
    const QLocale locale;
    auto* when = plainLabel(locale.toString(at->date(), QStringLiteral("d MMM yyyy")) + u' ' +
                                shortTimeText(locale, at->time()),
                            card, &Palette::muted());
    when->setObjectName(QStringLiteral("sent"));
    header->addWidget(when, 0, Qt::AlignTop);
  }
  lines->addLayout(header);

  auto* addresses =
      plainLabel(confinedText(LongText::labelText(EntityMailReader::addresses(mail))), card, &Palette::muted());
  addresses->setObjectName(QStringLiteral("addresses"));
  addresses->setTextInteractionFlags(Qt::TextSelectableByMouse);
  addresses->setWordWrap(true);
  lines->addWidget(addresses);

  const QString source = mail[QStringLiteral("source_url")];
  if (opensSource(source)) {
    auto* link = new PlainButton(QStringLiteral("Open in Gmail"), card);
    link->setObjectName(QStringLiteral("open-in-gmail"));
    link->setTextColor(Palette::accent());
    // Parsed in the same strict mode as in opensSource, so the address opened is the one that was
    // tested.
    const QUrl url(source, QUrl::StrictMode);
    connect(link, &QAbstractButton::clicked, this, [this, url] {
      if (openLink_) openLink_(url);
    });
    lines->addWidget(link, 0, Qt::AlignLeft);
  }

  // The body was read on the reader's worker: reading it here would copy it.
  const EntityMailReader::Body read = row.body ? EntityMailReader::Body{} : EntityMailReader::body(mail);
  // A reference, so a body already read isn't copied. The fallback lives in read until the method
  // ends, which keeps shared and text valid through showStart.
  const EntityMailReader::Body& shared = row.body ? *row.body : read;
  const QString& text = shared.text;
  auto* body = plainLabel(QString(), card);
  body->setObjectName(QStringLiteral("body"));
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body->setWordWrap(true);
  lines->addWidget(body);
  // A body of megabytes shows its start; the card is laid out at its size.
  if (text.isEmpty())
    body->setText(QStringLiteral("Message body unavailable"));
  else
    LongText::showStart(
        body, lines, text,
        QStringLiteral("Message from ") + confinedText(LongText::labelText(mail[QStringLiteral("sender")])),
        confinedText, Qt::AlignLeft, shared.utf8Bytes);

  if (row.replies > 0) {
    const bool expanded = reader_->expanded().contains(row.id());
    auto* toggle = new ReplyToggle(toggleTitle(row.replies, expanded), expanded, card);
    const QString id = row.id();
    // The id is captured by value, because row refers into shownMessages_, which the rebuild after
    // a toggle replaces.
    connect(toggle, &QAbstractButton::clicked, this, [this, id] { reader_->toggle(id); });
    lines->addWidget(toggle, 0, Qt::AlignLeft);
  }
  auto* divider = new QFrame(card);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  lines->addWidget(divider);
  return card;
}

}  // namespace sylvarin
