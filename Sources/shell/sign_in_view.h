#pragma once

#include "state/app_state.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace sylvarin {

class NamedField;

// The form shown while no session is open: email, password, the sign-in
// error, the recovery link, the sign-in button and the privacy link. The
// password is held only until the button is pressed.
class SignInView : public QWidget {
  Q_OBJECT

 public:
  explicit SignInView(AppState& state, QWidget* parent = nullptr);

  NamedField* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* signInButton() const { return button_; }
  QLabel* recoverLink() const { return recover_; }
  QLabel* privacyLink() const { return privacy_; }

  // Presses the button as the owner would (also the Return key).
  void submit();

  static QUrl serviceLink(const QString& path);

 private:
  void refresh();

  AppState& state_;
  NamedField* email_;
  QLineEdit* password_;
  QLabel* error_;
  QLabel* recover_;
  QPushButton* button_;
  QLabel* privacy_;
};

}  // namespace sylvarin
