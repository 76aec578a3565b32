#pragma once

#include "cloud/cloud_record.h"

#include <QJsonObject>
#include <QLocale>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace sylvarin {

// The read-only details of one calendar event, shown as a sheet over the
// Calendar page. Event data comes from whoever sent the invitation: every
// text is shown as plain text, and every link has passed safeURL.
class CalendarEventPage : public QWidget {
  Q_OBJECT

 public:
  // `openLink` opens a link that passed safeURL; `close` closes the sheet.
  CalendarEventPage(CloudRecord event, QJsonObject details, QString zone, std::function<void(const QUrl&)> openLink,
                    std::function<void()> close, QWidget* parent = nullptr);

  // An http or https address (the scheme compared exactly as written, so
  // "HTTPS:" is refused) without a user name or password; nothing otherwise.
  static std::optional<QUrl> safeURL(const QString& text);
  // An HTML description as plain text: line breaks for <br>, </p>, </div>,
  // every other tag removed, then &nbsp; &amp; &lt; &gt; in that order.
  static QString plainText(const QString& html);
  // The "When" text: an all-day span of day keys, else the start and end in
  // `locale`'s long date and short time in `zone`.
  static QString when(const QJsonObject& details, const QString& zone, const QLocale& locale = QLocale::system());

  QString title() const { return title_; }
  // Each row's label and value, and each link's title and address, in order.
  struct Entry {
    QString kind;  // "row", "link", "line", "heading"
    QString label;
    QString value;
  };
  const QList<Entry>& entries() const { return entries_; }
  QPushButton* closeButton() const { return close_; }

 private:
  void addRow(const QString& label, const QString& value, bool selectable = true);
  void addLink(const QString& title, const QUrl& url);
  void addLine(const QString& text, bool selectable);
  void addHeading(const QString& text);

  QString title_;
  QList<Entry> entries_;
  QVBoxLayout* rows_ = nullptr;
  QPushButton* close_ = nullptr;
  std::function<void(const QUrl&)> openLink_;
};

}  // namespace sylvarin
