/*
 * Builds the discard confirmation and returns while it is still open, so the answer arrives later
 * through the callback.
 */
#include "mailreview/views/stranded_request_prompt.h"

#include <QMessageBox>
#include <QPushButton>

namespace sylvarin::StrandedRequestPrompt {

QMessageBox* ask(QWidget* parent, std::function<void()> confirmed) {
  auto* box = new QMessageBox(QMessageBox::Warning, QString(), question, QMessageBox::NoButton, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(detail);
  QPushButton* discard = box->addButton(action, QMessageBox::DestructiveRole);
  box->setDefaultButton(box->addButton(QMessageBox::Cancel));
  // With `box` as context, the connection and its callback go when the box is destroyed.
  QObject::connect(discard, &QPushButton::clicked, box, std::move(confirmed));
  box->open();
  // Closing deletes the box, so hold this pointer in a QPointer.
  return box;
}

}  // namespace sylvarin::StrandedRequestPrompt
