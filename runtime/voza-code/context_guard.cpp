/*
 * Judges a request by the size of its body alone, and words the refusal when it is too large to
 * send.
 */
#include "context_guard.h"

#include <QLocale>

namespace voza {

namespace {

QString groupedFigure(qint64 value) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(value); }

const QString guardAdvice = QStringLiteral(
    "Start a new conversation for the rest of the work, or split the task into smaller ones.");

}  // namespace

std::optional<QString> ContextGuard::refusal(qint64 bodyBytes, qint64 contextLimit) {
  // The body's own limit first: it holds whatever the context, and its
  // figure is exact.
  if (bodyBytes > bodyLimit)
    return QStringLiteral("The conversation is too large to send to the model: its next request holds %1 bytes, and "
                          "a model request may carry at most 3 MiB (%2 bytes). %3")
        .arg(groupedFigure(bodyBytes), groupedFigure(bodyLimit), guardAdvice);
  // The estimate rounds up: against a context of 1000 tokens, 4000 bytes count as 1000 and pass,
  // while 4001 count as 1001 and are refused. A context limit of zero or less turns this check off
  // and leaves only the body limit.
  const qint64 tokens = estimatedTokens(bodyBytes);
  if (contextLimit > 0 && tokens > contextLimit)
    return QStringLiteral("The conversation is too long for the model: its next request holds about %1 tokens, more "
                          "than the model's context of %2 tokens. %3")
        .arg(groupedFigure(tokens), groupedFigure(contextLimit), guardAdvice);
  return std::nullopt;
}

}  // namespace voza
