/*
 * Builds the nested ssh call from the inside out: the python3 words are quoted into one string,
 * which ends the inner ssh command, and that command is quoted again to end the outer one. Each
 * remote shell takes off one layer of quoting, so the number of quotedJoin() calls has to match
 * the number of hops.
 */
#include "modelrelay/model_relay_command.h"

namespace sylvarin {

QStringList ModelRelayCommand::optionWords() {
  return {QStringLiteral("-T"),
          QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
          QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10"),
          QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes"),
          QStringLiteral("-o"), QStringLiteral("ControlMaster=no"),
          QStringLiteral("-o"), QStringLiteral("ControlPath=none"),
          QStringLiteral("-o"), QStringLiteral("ClearAllForwardings=yes"),
          // ClearAllForwardings leaves agent and X11 forwarding of the user's
          // configuration in force; neither hop may offer them.
          QStringLiteral("-o"), QStringLiteral("ForwardAgent=no"),
          QStringLiteral("-o"), QStringLiteral("ForwardX11=no")};
}

QString ModelRelayCommand::quotedJoin(const QStringList& words) {
  QStringList quoted;
  quoted.reserve(words.size());
  for (QString word : words) {
    // Closes the quotes, adds the apostrophe in double quotes and reopens them: it's becomes
    // 'it'"'"'s'.
    word.replace(QChar('\''), QStringLiteral("'\"'\"'"));
    quoted.append(QChar('\'') + word + QChar('\''));
  }
  return quoted.join(QChar(' '));
}

QString ModelRelayCommand::defaultJumpHost() { return QStringLiteral(SYLVARIN_VEXTREL_JUMP_HOST); }
QString ModelRelayCommand::defaultModelHost() { return QStringLiteral(SYLVARIN_VEXTREL_MODEL_HOST); }

ModelRelayCommand ModelRelayCommand::vextrel(const QString& script, bool persistent, const QString& executable,
                                             const QString& jumpHost, const QString& modelHost) {
  QStringList inner{QStringLiteral("python3"), QStringLiteral("-u"), QStringLiteral("-c"), script};
  // Words after the -c script reach it as its own arguments, so this has to come last.
  if (persistent) inner.append(QStringLiteral("--persistent"));
  QStringList outer{QStringLiteral("ssh")};
  outer += optionWords();
  // The options have to precede the host, because ssh takes what follows it as the remote command.
  outer << modelHost << quotedJoin(inner);
  ModelRelayCommand command;
  // Applies to the local hop only; the jump host finds its own ssh by name.
  command.executable = executable;
  command.arguments = optionWords();
  command.arguments << jumpHost << quotedJoin(outer);
  return command;
}

}  // namespace sylvarin
