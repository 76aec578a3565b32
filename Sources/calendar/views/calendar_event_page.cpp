/*
 * Turns the JSON details of one event into a read-only sheet. The constructor does the whole job
 * once, walking the fields in display order and passing each to addRow, addLink, addLine or
 * addHeading. Those four each append an entry to entries_ and a widget to rows_, so the call order
 * is both the order on screen and the order entries() reports. Event addresses go through safeURL
 * before addLink, and a click hands the checked address to openLink_. The static helpers safeURL,
 * plainText and when use no page state.
 */
#include "calendar/views/calendar_event_page.h"

#include "ui/long_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "calendar/calendar_geometry.h"
#include "calendar/calendar_recurrence.h"
#include "platform/locale_time.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// A missing key, a null and a value of another JSON type all give an empty string, so callers need
// only test isEmpty().
QString text(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// PlainText turns off QLabel's own detection of rich text, so markup inside an event's text shows
// as typed. A null parent is fine when the label goes into a layout afterwards, which then gives
// it one.
QLabel* plainLabel(const QString& value, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(value);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

}  // namespace

std::optional<QUrl> CalendarEventPage::safeURL(const QString& text) {
  // QUrl lower-cases the scheme, so the scheme is checked on the raw text.
  const qsizetype colon = text.indexOf(u':');
  // Covers both no colon at all (-1) and a colon in first place (0, an empty scheme).
  if (colon <= 0) return std::nullopt;
  const QString scheme = text.left(colon);
  if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http")) return std::nullopt;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  // Text before an "@" can look like a host name while the link leads to the host after it, so an
  // address with a user name or password is refused whole rather than stripped.
  if (!url.userName().isEmpty() || !url.password().isEmpty()) return std::nullopt;
  return url;
}

QString CalendarEventPage::plainText(const QString& html) {
  // Matches <br>, <br/> and <br /> in either case. A <br> with attributes is not matched here and
  // goes with the other tags, leaving no line break.
  static const QRegularExpression breaks(QStringLiteral("<br\\s*/?>|</p>|</div>"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression tags(QStringLiteral("<[^>]+>"), QRegularExpression::UseUnicodePropertiesOption);
  QString out = html;
  // Has to run before the tags are removed, since that pattern matches these as well.
  // "<p>One</p><p>Two</p>" becomes "One", a line break, "Two" and a final line break.
  out.replace(breaks, QStringLiteral("\n"));
  out.remove(tags);
  // Entities are decoded only after the tags are gone: "&lt;b&gt;" ends up as the visible text
  // "<b>", where decoding first would have it removed as a tag.
  out.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
  out.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  out.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
  out.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
  return out;
}

QString CalendarEventPage::when(const QJsonObject& details, const QString& zone, const QLocale& locale) {
  const CalendarGeometry geometry(zone);
  const QJsonObject start = details.value(QStringLiteral("start")).toObject();
  const QJsonObject end = details.value(QStringLiteral("end")).toObject();
  const QJsonValue startDate = start.value(QStringLiteral("date"));
  const QJsonValue endDate = end.value(QStringLiteral("date"));
  if (startDate.isString() && endDate.isString()) {
    // The end day is exclusive, so the last day shown is one earlier. Start 2024-03-05 with end
    // 2024-03-06 shows the single day 2024-03-05; with end 2024-03-08 it shows 2024-03-05 to
    // 2024-03-07. An end that can't be read falls through to the timed form below.
    if (const auto exclusive = geometry.date(endDate.toString())) {
      const QDate lastDay = exclusive->toTimeZone(geometry.timeZone()).date().addDays(-1);
      // The C locale gives plain ASCII digits, which the comparison with the event's own start
      // text needs.
      const QString last = QLocale::c().toString(lastDay, QStringLiteral("yyyy-MM-dd"));
      const QString first = startDate.toString();
      QString out = first;
      if (last != first) out += QStringLiteral(" \u2013 ") + last;
      return out + QStringLiteral(" \u00B7 All day");
    }
  }
  // Gives an empty string when the side has no dateTime string or it can't be read as an instant.
  auto format = [&](const QJsonObject& side) -> QString {
    const QJsonValue value = side.value(QStringLiteral("dateTime"));
    if (!value.isString()) return QString();
    const auto instant = CalendarGeometry::eventInstant(value.toString());
    if (!instant) return QString();
    const QDateTime local = instant->toTimeZone(geometry.timeZone());
    return locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ') +
           shortTimeText(locale, local.time());
  };
  QStringList parts;
  // An empty side is left out, so one readable time stands alone without a dash, and two
  // unreadable ones give an empty text.
  for (const QString& piece : {format(start), format(end)}) {
    if (!piece.isEmpty()) parts.append(piece);
  }
  return parts.join(QStringLiteral(" \u2013 "));
}

CalendarEventPage::CalendarEventPage(CloudRecord event, QJsonObject details, QString zone,
                                     std::function<void(const QUrl&)> openLink, std::function<void()> close,
                                     QWidget* parent)
    : QWidget(parent), openLink_(std::move(openLink)) {
  setFixedSize(680, 680);
  setFont(TypeScale::native(14, QFont::Normal));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(20);

  // The title in the details wins; the event record's own summary is used only when that is
  // missing, empty or not a string.
  title_ = text(details, "summary");
  if (title_.isEmpty()) title_ = event[QStringLiteral("summary")];
  auto* header = new QHBoxLayout;
  // An event's fields are the calendar's: a title, a link's name or a
  // guest of megabytes shows its start (a row's value has "Show all").
  QLabel* title = plainLabel(LongText::labelText(title_), TypeScale::native(21, QFont::Normal), this);
  title->setObjectName(QStringLiteral("title"));
  header->addWidget(title, 1);
  close_ = new QPushButton(QStringLiteral("Close"), this);
  // The callback is copied into the connection, so it outlives the constructor's argument. With an
  // empty one the button does nothing.
  connect(close_, &QPushButton::clicked, this, [close] {
    if (close) close();
  });
  header->addWidget(close_, 0, Qt::AlignTop);
  stack->addLayout(header);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget(scroll);
  // The add functions use rows_ without a null check, so it must be set before the first of them
  // is called.
  rows_ = new QVBoxLayout(content);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(20);
  scroll->setWidget(content);
  stack->addWidget(scroll, 1);

  // This row and the next are added even when their value is empty, unlike Location and
  // Description.
  addRow(QStringLiteral("When"), when(details, zone));
  addRow(QStringLiteral("Calendar"), event[QStringLiteral("calendarSummary")]);
  if (const QString location = text(details, "location"); !location.isEmpty()) addRow(QStringLiteral("Location"), location);
  const QJsonValue hangout = details.value(QStringLiteral("hangoutLink"));
  if (hangout.isString()) {
    if (const auto url = safeURL(hangout.toString())) addLink(QStringLiteral("Join meeting"), *url);
  }
  const QJsonArray entryPoints =
      details.value(QStringLiteral("conferenceData")).toObject().value(QStringLiteral("entryPoints")).toArray();
  for (const QJsonValue& value : entryPoints) {
    if (!value.isObject()) continue;
    const QJsonObject entry = value.toObject();
    const QJsonValue uri = entry.value(QStringLiteral("uri"));
    // An entry point that repeats hangoutLink gets no second link. The texts are compared exactly,
    // so any difference in spelling shows both.
    if (uri.isString() && !(hangout.isString() && uri.toString() == hangout.toString())) {
      if (const auto url = safeURL(uri.toString())) {
        const QString label = text(entry, "label");
        addLink(label.isEmpty() ? QStringLiteral("Join meeting") : label, *url);
      }
    }
    // Runs for each entry object, even one whose link was a repeat or was refused, so its codes
    // still show. The key supplies the name: "passcode" gives "Passcode: " and the code.
    for (const char* key : {"accessCode", "meetingCode", "passcode", "password", "pin"}) {
      const QString code = text(entry, key);
      if (code.isEmpty()) continue;
      const QString name = QString::fromLatin1(key);
      addLine(name.left(1).toUpper() + name.mid(1).toLower() + QStringLiteral(": ") + code, true);
    }
  }
  if (const QString description = text(details, "description"); !description.isEmpty()) {
    addRow(QStringLiteral("Description"), plainText(description));
  }
  // The creator is used only when there is no organizer key at all; an organizer that is present
  // but not an object gives no row.
  const QJsonValue organizer =
      details.contains(QStringLiteral("organizer")) ? details.value(QStringLiteral("organizer")) : details.value(QStringLiteral("creator"));
  if (organizer.isObject()) {
    QStringList parts;
    const QJsonObject o = organizer.toObject();
    for (const char* key : {"displayName", "email"}) {
      if (o.value(QLatin1String(key)).isString()) parts.append(o.value(QLatin1String(key)).toString());
    }
    addRow(QStringLiteral("Organizer"), parts.join(QStringLiteral(" \u00B7 ")));
  }
  const QJsonValue attendees = details.value(QStringLiteral("attendees"));
  QList<QJsonObject> guests;
  // The guest list is all or nothing: one element that is not an object drops the whole section,
  // heading included.
  bool allObjects = attendees.isArray();
  for (const QJsonValue& value : attendees.toArray()) {
    if (!value.isObject()) allObjects = false;
    guests.append(value.toObject());
  }
  if (allObjects && !guests.isEmpty()) {
    const QJsonValue omitted = details.value(QStringLiteral("attendeesOmitted"));
    addHeading(omitted.isBool() && omitted.toBool() ? QStringLiteral("Guests (partial list)") : QStringLiteral("Guests"));
    for (const QJsonObject& guest : guests) {
      QString name = text(guest, "displayName");
      if (name.isEmpty()) name = text(guest, "email");
      addLine(name + QStringLiteral(" \u00B7 ") + text(guest, "responseStatus"), false);
    }
  }
  // The event's own recurrence key takes precedence over the series, even when its array is empty.
  const QJsonValue recurrence = details.contains(QStringLiteral("recurrence"))
                                    ? details.value(QStringLiteral("recurrence"))
                                    : details.value(QStringLiteral("series")).toObject().value(QStringLiteral("recurrence"));
  if (recurrence.isArray() && !recurrence.toArray().isEmpty()) {
    QStringList lines;
    // One element that is not a string drops the row, because toString() would have turned it into
    // an empty rule line.
    bool texts = true;
    for (const QJsonValue& line : recurrence.toArray()) {
      if (!line.isString()) texts = false;
      lines.append(line.toString());
    }
    if (texts) addRow(QStringLiteral("Repeats"), CalendarRecurrence::label(lines));
  }
  // Attachments are judged one by one: an entry without a usable address is skipped and the others
  // still show.
  for (const QJsonValue& value : details.value(QStringLiteral("attachments")).toArray()) {
    if (!value.isObject()) continue;
    const QJsonObject attachment = value.toObject();
    const QJsonValue file = attachment.value(QStringLiteral("fileUrl"));
    if (!file.isString()) continue;
    if (const auto url = safeURL(file.toString())) {
      const QString name = text(attachment, "title");
      addLink(name.isEmpty() ? QStringLiteral("Attachment") : name, *url);
    }
  }
  const QJsonValue html = details.value(QStringLiteral("htmlLink"));
  if (html.isString()) {
    if (const auto url = safeURL(html.toString())) addLink(QStringLiteral("Open in Google Calendar"), *url);
  }
  // Takes up the spare height, so the rows of a short event stay together at the top.
  rows_->addStretch(1);
}

// entries_ keeps the full value, while the label may show only its start. The block is created
// without a parent and gets one when rows_ takes it in.
void CalendarEventPage::addRow(const QString& label, const QString& value, bool selectable) {
  entries_.append({QStringLiteral("row"), label, value});
  auto* block = new QWidget;
  block->setObjectName(QStringLiteral("row:") + label);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(plainLabel(label, TypeScale::native(15.75, QFont::Normal), block));
  // A description or a repeat rule can run to megabytes: the label shows its
  // start and "Show all" the rest.
  QLabel* body = plainLabel(QString(), font(), block);
  body->setObjectName(QStringLiteral("value"));
  if (selectable) body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(body);
  LongText::showStart(body, column, value, label);
  rows_->addWidget(block);
}

// Does not check the address itself, so callers must pass one that safeURL returned. The title can
// come from the event and say anything; the tooltip shows where the link leads.
void CalendarEventPage::addLink(const QString& title, const QUrl& url) {
  entries_.append({QStringLiteral("link"), title, url.toString()});
  auto* link = new PlainButton(LongText::labelText(title));
  link->setObjectName(QStringLiteral("link"));
  link->setTextColor(Palette::accent());
  link->setToolTip(LongText::labelText(url.toString()));
  connect(link, &QAbstractButton::clicked, this, [this, url] {
    if (openLink_) openLink_(url);
  });
  rows_->addWidget(link, 0, Qt::AlignLeft);
}

// The entry keeps the whole line with an empty label; only the text on screen goes through
// labelText.
void CalendarEventPage::addLine(const QString& line, bool selectable) {
  entries_.append({QStringLiteral("line"), QString(), line});
  QLabel* label = plainLabel(LongText::labelText(line), font(), nullptr);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  rows_->addWidget(label);
}

void CalendarEventPage::addHeading(const QString& heading) {
  entries_.append({QStringLiteral("heading"), heading, QString()});
  rows_->addWidget(plainLabel(heading, TypeScale::native(15.75, QFont::Normal), nullptr));
}

}  // namespace sylvarin
