#pragma once

#include <QString>
#include <QStringList>

namespace sylvarin {

// The command that runs the relay script on the model host, two SSH hops
// away: the jump host runs the nested ssh to the model host, which runs
// python3 with the script. The script is quoted twice, once for each hop's
// shell.
struct ModelRelayCommand {
  QString executable = QStringLiteral("/usr/bin/ssh");
  QStringList arguments;

  // The option words of both hops: no terminal, no prompt, 10 s to connect,
  // known host keys only, no shared master, and no port, agent or X11
  // forwarding from the user's configuration.
  static QStringList optionWords();
  // Each word wrapped in apostrophes (an apostrophe inside becomes '"'"'),
  // joined by single spaces.
  static QString quotedJoin(const QStringList& words);

  static QString defaultJumpHost();
  static QString defaultModelHost();
  // The aliases are bare argument words resolved by the user's SSH
  // configuration; the defaults are the build's settings.
  static ModelRelayCommand vextrel(const QString& script, bool persistent,
                                   const QString& executable = QStringLiteral("/usr/bin/ssh"),
                                   const QString& jumpHost = defaultJumpHost(),
                                   const QString& modelHost = defaultModelHost());
};

}  // namespace sylvarin
