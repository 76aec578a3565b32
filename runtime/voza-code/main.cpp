// voza: the project's own agent program. It speaks ACP on its standard
// streams to the application, starts the stdio MCP servers a session names,
// and runs each prompt as streamed OpenAI-compatible chat completions against
// the base URL it is given, asking the client before any tool that is not
// allowed in advance. Only protocol lines go to standard output.
//
// Its time limits are settings (see time_limits.h). Besides the system's
// certificate authorities it trusts those of the file SSL_CERT_FILE names,
// as OpenSSL's own tools do; the application's closed environment has none.
#include "agent.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/crypto.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <set>

namespace {

constexpr int kUsage = 64;

[[noreturn]] void usage(const QString& message) {
  std::fprintf(stderr, "voza: %s\n", message.toLocal8Bit().constData());
  std::exit(kUsage);
}

QString readText(const QString& path) {
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.read(1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  // The TLS library frees its shared state in an exit handler of its own,
  // while the network thread whose wait has returned may still be freeing its
  // thread's TLS state: the two race at exit ("double free or corruption").
  // The state is left to the end of the process instead; this must come before
  // anything loads the library.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  // Qt's own messages would be free text; they go to standard error only.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  });

  const std::set<QString> flags{QStringLiteral("--acp"), QStringLiteral("--bare"), QStringLiteral("--no-telemetry")};
  const std::set<QString> valued{QStringLiteral("--approval-mode"), QStringLiteral("--auth-type"),
                                 QStringLiteral("--model"),         QStringLiteral("--openai-base-url"),
                                 QStringLiteral("--exclude-tools"), QStringLiteral("--allowed-tools"),
                                 QStringLiteral("--include-directories")};
  std::map<QString, QString> given;
  const QStringList words = app.arguments();
  for (qsizetype i = 1; i < words.size(); ++i) {
    const QString& word = words[i];
    if (given.count(word)) usage(QStringLiteral("%1 given twice").arg(word));
    if (flags.count(word)) {
      given[word] = QString();
    } else if (valued.count(word)) {
      if (i + 1 >= words.size()) usage(QStringLiteral("%1 needs a value").arg(word));
      given[word] = words[++i];
    } else {
      usage(QStringLiteral("unknown argument %1").arg(word));
    }
  }
  if (!given.count(QStringLiteral("--acp"))) usage(QStringLiteral("only --acp mode is supported"));
  if (!given.count(QStringLiteral("--model")) || !given.count(QStringLiteral("--openai-base-url"))) {
    usage(QStringLiteral("--model and --openai-base-url are required"));
  }
  if (given.count(QStringLiteral("--auth-type")) && given[QStringLiteral("--auth-type")] != QStringLiteral("openai")) {
    usage(QStringLiteral("only the openai auth type is supported"));
  }

  voza::Options options;
  options.model = given[QStringLiteral("--model")];
  options.baseUrl = given[QStringLiteral("--openai-base-url")];
  if (given.count(QStringLiteral("--allowed-tools"))) {
    options.allowedTools = given[QStringLiteral("--allowed-tools")].split(QLatin1Char(','), Qt::SkipEmptyParts);
  }
  QString keyVariable = QStringLiteral("OPENAI_API_KEY");
  const QString home = qEnvironmentVariable("VOZA_HOME");
  if (!home.isEmpty()) {
    const QJsonObject settings = QJsonDocument::fromJson(readText(home + QStringLiteral("/settings.json")).toUtf8()).object();
    options.limits = voza::Limits::from(settings);
    const QJsonObject provider = settings.value(QStringLiteral("modelProviders"))
                                     .toObject()
                                     .value(QStringLiteral("openai"))
                                     .toArray()
                                     .at(0)
                                     .toObject();
    const QJsonValue window = provider.value(QStringLiteral("generationConfig")).toObject().value(QStringLiteral("contextWindowSize"));
    if (window.isDouble() && window.toInteger(-1) > 0) options.contextLimit = window.toInteger();
    if (provider.value(QStringLiteral("envKey")).isString()) keyVariable = provider.value(QStringLiteral("envKey")).toString();
  }
  options.key = qEnvironmentVariable(keyVariable.toLocal8Bit().constData());
  options.systemPrompt = readText(qEnvironmentVariable("VOZA_SYSTEM_MD"));
  if (given.count(QStringLiteral("--include-directories"))) {
    for (const QString& directory : given[QStringLiteral("--include-directories")].split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      const QString text = readText(directory + QStringLiteral("/AGENTS.md"));
      if (!text.isEmpty()) options.instructions += text;
    }
  }

  const QString authorities = qEnvironmentVariable("SSL_CERT_FILE");
  if (!authorities.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Named with the system's own: a configuration that lists authorities
    // no longer looks the system's up by itself.
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + QSslCertificate::fromPath(authorities));
    QSslConfiguration::setDefaultConfiguration(tls);
  }

  voza::Agent agent(options);
  agent.start();
  return app.exec();
}
