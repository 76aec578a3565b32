/*
 * Builds the sign-in form once and then keeps it in step with the shared AppState. A click on the
 * button or a press of Return ends in submit(), which hands the email and password to the state
 * and shows no outcome itself. What happens next comes back through the state's settled signal:
 * refresh() copies the session notice, the busy flag and the expiring flag into the error label
 * and the button.
 */
#include "shell/sign_in_view.h"

#include "ui/control_cursor.h"
#include "ui/named_field.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "cloud/cloud_client.h"
#include "platform/spawn.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

// Makes a link that opens in the desktop's browser. The handler ignores the address in the markup
// and builds it again from the path at the moment of activation, so it follows the origin as it
// then is.
QLabel* link(const QString& text, const QString& path, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  // All three values go into one arg() call, which replaces the markers in a single pass. With
  // chained calls, an encoded sequence such as %2F in the address would be taken for marker %2.
  label->setText(QStringLiteral("<a href=\"%1\" style=\"color:%2;text-decoration:none\">%3</a>")
                     .arg(SignInView::serviceLink(path).toString(QUrl::FullyEncoded), Palette::accent().name(),
                          text.toHtmlEscaped()));
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // Left off so that linkActivated is emitted; with it on, QLabel would open the address itself
  // and the handler would not run.
  label->setOpenExternalLinks(false);
  label->setAccessibleName(text);
  QObject::connect(label, &QLabel::linkActivated, label,
                   [path](const QString&) { QDesktopServices::openUrl(SignInView::serviceLink(path)); });
  ControlCursor::apply(label, Qt::PointingHandCursor, false);
  return label;
}

}  // namespace

// The path replaces whatever path the origin has: an origin ending in /app with "/recover" gives
// /recover, not /app/recover. It must begin with a slash, or a URL with a host becomes invalid.
QUrl SignInView::serviceLink(const QString& path) {
  QUrl url = Cloud::origin();
  url.setPath(path);
  return url;
}

// The state is kept by reference and must outlive the view.
SignInView::SignInView(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("signInView"));
  // In a window shorter than the form (a small screen at a large scale) the
  // form keeps its natural sizes and scrolls, instead of being squeezed
  // until its labels and fields are slivers.
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("signInScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // Tab goes from the window straight to the email field.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  frame->addWidget(scroll);
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addStretch(1);
  auto* column = new QWidget(content);
  column->setObjectName(QStringLiteral("signInForm"));
  column->setFixedWidth(330);
  column->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(24);

  auto* title = new QLabel(QStringLiteral("Sign in"), column);
  title->setTextFormat(Qt::PlainText);
  title->setFont(TypeScale::native(21, QFont::Medium));
  title->setContentsMargins(0, 0, 0, 12);
  layout->addWidget(title);

  email_ = new NamedField(QStringLiteral("Email"), false, true, column);
  layout->addWidget(email_);

  // Grouped so that the caption sits 8 above its field, while the column keeps 24 between its
  // rows.
  auto* passwordGroup = new QWidget(column);
  auto* passwordLayout = new QVBoxLayout(passwordGroup);
  passwordLayout->setContentsMargins(0, 0, 0, 0);
  passwordLayout->setSpacing(8);
  auto* caption = new QLabel(QStringLiteral("Password"), passwordGroup);
  caption->setTextFormat(Qt::PlainText);
  caption->setFont(TypeScale::native(13.125, QFont::Normal));
  QPalette muted = caption->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  caption->setPalette(muted);
  password_ = new QLineEdit(passwordGroup);
  password_->setEchoMode(QLineEdit::Password);
  password_->setFixedHeight(40);
  password_->setAccessibleName(QStringLiteral("Password"));
  ControlCursor::apply(password_, Qt::IBeamCursor, false);
  passwordLayout->addWidget(caption);
  passwordLayout->addWidget(password_);
  layout->addWidget(passwordGroup);

  // Plain text, so markup in a reported message is shown literally. While hidden, the label takes
  // no room in the column.
  error_ = new QLabel(column);
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  QPalette accent = error_->palette();
  accent.setColor(QPalette::WindowText, Palette::accent());
  error_->setPalette(accent);
  layout->addWidget(error_);

  recover_ = link(QStringLiteral("Forgot password?"), QStringLiteral("/recover"), column);
  recover_->setAlignment(Qt::AlignCenter);
  layout->addWidget(recover_);

  button_ = new QPushButton(column);
  button_->setObjectName(QStringLiteral("signInButton"));
  button_->setMinimumHeight(36);
  button_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:6px;padding:8px;}"
                                        "QPushButton:disabled{background:%2;}")
                             .arg(Palette::accent().name(), Palette::muted().name()));
  ControlCursor::apply(button_, Qt::PointingHandCursor, true);
  connect(button_, &QPushButton::clicked, this, &SignInView::submit);
  layout->addWidget(button_);

  auto* divider = new QFrame(column);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::border().name()));
  layout->addWidget(divider);

  privacy_ = link(QStringLiteral("Privacy and Google data use"), QStringLiteral("/privacy"), column);
  privacy_->setFont(TypeScale::native(13.125, QFont::Normal));
  layout->addWidget(privacy_);

  // Centred between stretches rather than by alignment: an aligned item's
  // height is asked for the whole row's width, so the error's wrapped text
  // would be measured too short and the form squeezed.
  auto* centred = new QHBoxLayout;
  centred->addStretch(1);
  centred->addWidget(column);
  centred->addStretch(1);
  outer->addLayout(centred);
  outer->addStretch(1);
  // Lifts the form 20 above the true centre: with 200 spare, 80 is left above it and 80 + 40
  // below.
  outer->addSpacing(40);
  // Set only once the content has its layout, as QScrollArea requires; the scroll area then owns
  // the content.
  scroll->setWidget(content);

  // The window's default button: Return presses it while it is enabled.
  for (QKeySequence key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
    auto* shortcut = new QShortcut(key, this);
    // Return counts only while the focus is in this view or one of its children.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
      if (button_->isEnabled()) submit();
    });
  }

  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Notices) || fields.contains(AppState::Field::Busy) ||
        fields.contains(AppState::Field::SessionExpiring))
      refresh();
  });
  // Must come after error_ and button_ are made, since refresh() uses both.
  refresh();
}

void SignInView::refresh() {
  // What the session reports: a sign-in refused, a session expired, a
  // saved sign-in the keyring kept.
  const QString failure = state_.notices().text(NoticeOwner::session());
  error_->setText(failure);
  error_->setVisible(!failure.isEmpty());
  button_->setText(state_.busy() ? QStringLiteral("Signing in...") : QStringLiteral("Sign in"));
  // An expiring session disables the button too, though its text stays "Sign in".
  button_->setEnabled(!state_.busy() && !state_.sessionExpiring());
}

void SignInView::submit() {
  // Asks the state directly, because the button is updated only when changes settle and may still
  // look enabled.
  if (state_.busy() || state_.sessionExpiring()) return;
  const QString password = password_->text();
  // Emptied before the sign-in starts, so a refused attempt needs the password typed again; the
  // email stays.
  password_->clear();
  spawn(state_.signIn(email_->value(), password));
}

}  // namespace sylvarin
