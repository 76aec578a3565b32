#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace sylvarin {

// One line of a page about a list it could not load ("Could not load the
// workspace — retrying."), in the accent colour, with a Retry beside it.
// Hidden while there is nothing to say. The words come from the page's
// ReadAgain (cloud/read_again.h).
class ReadNoticeBar : public QWidget {
  Q_OBJECT

 public:
  // Vertical puts the Retry under the words, for a narrow column.
  explicit ReadNoticeBar(QWidget* parent = nullptr, Qt::Orientation orientation = Qt::Horizontal);

  // Empty text hides the bar.
  void say(const QString& text, bool offersRetry);
  QString text() const;
  QLabel* label() const { return label_; }
  QPushButton* retryButton() const { return retry_; }

 signals:
  void retry();

 private:
  QLabel* label_;
  QPushButton* retry_;
};

}  // namespace sylvarin
