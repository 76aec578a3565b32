/*
 * Builds one column in the constructor: a heading with the refresh button, the review controls,
 * then the drafts list, which takes the spare height. Both parts are made for the same mailbox
 * key, and the children are owned by this widget, so the raw pointers stay valid while it lives.
 * After construction the refresh button drives the drafts list alone.
 */
#pragma once

#include "app/app_state.h"
#include "app/palette.h"
#include "app/type_scale.h"
#include "mailreview/mail_drafts_page.h"
#include "mailreview/mail_review_controls.h"

#include <QLabel>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

namespace sylvarin {

// Until the mailboxes land, the Mail page holds what works without them: the
// automatic review of the "gmail" mailbox and its drafts folder, with a
// "Refresh" that reloads the drafts.
class MailPage : public QWidget {
 public:
  static inline const QString mailbox = QStringLiteral("gmail");

  explicit MailPage(AppState& state, QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("placeholder:Mail"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* top = new QHBoxLayout();
    auto* heading = new QLabel(QStringLiteral("Mail"), this);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(TypeScale::native(21, QFont::Medium));
    top->addWidget(heading);
    top->addStretch(1);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
    top->addWidget(refresh_);
    column->addLayout(top);
    controls_ = new MailReviewControls(state, mailbox, [] {}, this);
    column->addWidget(controls_);
    std::shared_ptr<Cloud> client = state.scopedCloud();
    // Without a scoped client in the state, the page makes one bound to the identity and account
    // held at this moment; the binding is not renewed here later.
    if (!client) client = Cloud::scoped(state.cloud(), Cloud::SessionBinding{state.identity(), state.account()});
    drafts_ = new MailDraftsPage(state, client, mailbox, QUuid::createUuid(), this);
    column->addWidget(drafts_, 1);
    // A fresh id on each click makes the token differ from the last one, so repeated clicks stay
    // distinguishable.
    QObject::connect(refresh_, &QPushButton::clicked, drafts_,
                     [this] { drafts_->setRefreshToken(QUuid::createUuid()); });
    setMinimumSize(720, 420);
  }
  QString title() const { return QStringLiteral("Mail"); }
  MailReviewControls* controls() const { return controls_; }
  MailDraftsPage* drafts() const { return drafts_; }
  QPushButton* refreshButton() const { return refresh_; }

 private:
  MailReviewControls* controls_;
  MailDraftsPage* drafts_;
  QPushButton* refresh_;
};

}  // namespace sylvarin
