// The check of one chat completion against the guard's record, run with the
// guard's lock held for its whole length.
#include "cloud/sylvarin_error.h"
#include "cloud/voza_error.h"
#include "modelrelay/model_context_guard.h"
#include "modelrelay/model_json.h"
#include "platform/cancellation_token.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sylvarin {

namespace {

constexpr qsizetype escapedLimit = 3 * 1024 * 1024;

QString nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

SylvarinError changedContext() {
  return SylvarinError::message(
      QStringLiteral("The agent changed the original context. Review this conversation before continuing."));
}

SylvarinError incompleteContext() {
  return SylvarinError::message(QStringLiteral(
      "The agent no longer has the complete original context. Review this conversation before continuing."));
}

QString messageText(const QJsonObject& message) {
  const QJsonValue content = message.value(QLatin1String("content"));
  if (content.isString()) return content.toString();
  if (!content.isArray()) return QString();
  QStringList parts;
  for (const QJsonValue& part : content.toArray()) {
    if (!part.isObject()) return QString();
  }
  for (const QJsonValue& part : content.toArray()) {
    const QJsonObject object = part.toObject();
    const QJsonValue type = object.value(QLatin1String("type"));
    const QJsonValue text = object.value(QLatin1String("text"));
    if (!type.isString() || !text.isString()) continue;
    const QString kind = type.toString();
    if (kind == QLatin1String("text") || kind == QLatin1String("input_text") || kind == QLatin1String("output_text"))
      parts.append(text.toString());
  }
  return parts.join(QChar('\n'));
}

void collectLeaves(const QJsonValue& value, int depth, QStringList& out) {
  if (depth > 8) return;
  if (value.isString()) {
    const QString text = value.toString();
    out.append(nfc(text));
    const std::optional<QJsonValue> parsed = ModelJSON::parseAnyValue(text);
    if (parsed && !(parsed->isString() && parsed->toString() == text)) collectLeaves(*parsed, depth + 1, out);
  } else if (value.isArray()) {
    for (const QJsonValue& item : value.toArray()) collectLeaves(item, depth + 1, out);
  } else if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) collectLeaves(it.value(), depth + 1, out);
  }
}

// Whether `form` lies in `searched`. Where it can start at only a few places
// (a result a little longer than a recorded text: the receipts of one tool
// read alike), each place is compared outright, which stops at the first
// differing character; a general search first prepares a table of the whole
// form, for every result a receipt is tried against.
bool liesIn(const QString& form, const QString& searched) {
  constexpr qsizetype fewPlaces = 32;
  const qsizetype places = searched.size() - form.size() + 1;
  if (places <= 0) return false;
  if (places > fewPlaces) return searched.contains(form);
  const QStringView wanted(form);
  for (qsizetype at = 0; at < places; ++at)
    if (QStringView(searched).sliced(at, form.size()) == wanted) return true;
  return false;
}

// A result that is exactly the recorded text (the common case) is told by one
// comparison, not a search; a form longer than the text cannot lie in it.
bool containsOriginal(const QStringList& forms, const QString& searched) {
  for (const QString& form : forms) {
    if (form.size() > searched.size()) continue;
    if (form.size() == searched.size() ? form == searched : liesIn(form, searched)) return true;
  }
  return false;
}

bool anyContainsOriginal(const QStringList& forms, const QStringList& leaves) {
  for (const QString& leaf : leaves)
    if (containsOriginal(forms, leaf)) return true;
  return false;
}

struct ToolResult {
  QString function;
  QStringList leaves;
};

// Where to look for a receipt first. Every form of a recorded text (the
// text itself and its JSON string literals) carries each run of the text's
// characters that JSON leaves alone (no quotation mark, reverse solidus,
// control character or surrogate) unchanged. Of the hashes of a leaf's runs
// of `gramLength` characters, the least of every `gramWindow` consecutive
// ones (its minimizers) are indexed by result; a text holding a run of
// `gramWindow` such grams can then only lie in results indexed under that
// run's least gram, and of a text's runs the one indexed in the fewest
// results says where to search. A request whose results come in another
// order than their receipts (each receipt passing over every earlier result)
// is so searched in time linear in its size, not in the square of its
// receipts. A text without such a run is searched for in every result of its
// tool, as before.
constexpr qsizetype gramLength = 8;
constexpr qsizetype gramWindow = 16;
constexpr quint64 gramBase = 0x100000001b3ull;

bool leftAsIs(char16_t u) { return u >= 0x20 && u != u'"' && u != u'\\' && !QChar::isSurrogate(u); }

quint64 mixed(quint64 h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// The hashes of every run of `gramLength` characters of `text`, in order.
std::vector<quint64> gramsOf(const QString& text) {
  std::vector<quint64> grams;
  if (text.size() < gramLength) return grams;
  grams.reserve(std::size_t(text.size() - gramLength + 1));
  quint64 top = 1;  // gramBase to the power gramLength
  for (qsizetype i = 0; i < gramLength; ++i) top *= gramBase;
  const char16_t* u = reinterpret_cast<const char16_t*>(text.utf16());
  quint64 h = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    h = h * gramBase + u[i];
    if (i >= gramLength) h -= top * u[i - gramLength];
    if (i >= gramLength - 1) grams.push_back(mixed(h));
  }
  return grams;
}

// Calls `take(hash)` with the least gram of every window of `gramWindow`
// consecutive grams of [from, to) (the leftmost of equal ones), once per
// position it is least at.
template <typename Take>
void minimizers(const std::vector<quint64>& grams, std::size_t from, std::size_t to, Take take) {
  if (to - from < std::size_t(gramWindow)) return;
  std::vector<std::size_t> window;  // positions of increasing grams
  std::size_t head = 0, last = std::size_t(-1);
  for (std::size_t i = from; i < to; ++i) {
    while (window.size() > head && grams[window.back()] > grams[i]) window.pop_back();
    window.push_back(i);
    if (i + 1 < from + std::size_t(gramWindow)) continue;
    while (window[head] + std::size_t(gramWindow) <= i) ++head;
    if (window[head] != last) {
      last = window[head];
      take(grams[last]);
    }
  }
}

// The minimizers of every tool result's leaves, each with the results
// holding it in message order.
struct ResultIndex {
  std::unordered_map<quint64, std::vector<qsizetype>> holders;

  void add(qsizetype result, const QStringList& leaves) {
    for (const QString& leaf : leaves) {
      const std::vector<quint64> grams = gramsOf(leaf);
      minimizers(grams, 0, grams.size(), [&](quint64 g) {
        std::vector<qsizetype>& list = holders[g];
        if (list.empty() || list.back() != result) list.push_back(result);
      });
    }
  }

  // The fewest results one of a receipt's anchors can lie in; none: the
  // receipt has no run to tell by.
  const std::vector<qsizetype>* narrowest(const std::vector<quint64>& anchors) const {
    static const std::vector<qsizetype> nowhere;
    const std::vector<qsizetype>* best = nullptr;
    for (const quint64 g : anchors) {
      const auto found = holders.find(g);
      const std::vector<qsizetype>* list = found == holders.end() ? &nowhere : &found->second;
      if (!best || list->size() < best->size()) best = list;
    }
    return best;
  }
};
}  // namespace

std::vector<quint64> ModelContextGuard::runAnchors(const QStringList& texts) {
  std::vector<quint64> anchors;
  for (const QString& text : texts) {
    const std::vector<quint64> grams = gramsOf(text);
    const char16_t* u = reinterpret_cast<const char16_t*>(text.utf16());
    // Runs of grams made of characters left as they are: a gram starting at
    // i is clean when no character of [i, i + gramLength) is changed by JSON.
    qsizetype lastChanged = -1;
    for (qsizetype k = 0; k < gramLength - 1 && k < text.size(); ++k)
      if (!leftAsIs(u[k])) lastChanged = k;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= grams.size(); ++i) {
      bool clean = false;
      if (i < grams.size()) {
        const qsizetype end = qsizetype(i) + gramLength - 1;
        if (!leftAsIs(u[end])) lastChanged = end;
        clean = lastChanged < qsizetype(i);
      }
      if (clean) continue;
      minimizers(grams, start, i, [&](quint64 g) { anchors.push_back(g); });
      start = i + 1;
    }
  }
  return anchors;
}

QStringList ModelContextGuard::originalForms(const QString& recorded) {
  QStringList forms{recorded};
  QString form = recorded;
  for (int round = 0; round < 3; ++round) {
    form = ModelJSON::stringLiteral(form);
    if (form.toUtf8().size() > escapedLimit) break;
    forms.append(form);
  }
  return forms;
}

void ModelContextGuard::verifyMessages(const QJsonArray& messages, bool& paused) {
  if (!active_) throw OperationCancelled();
  if (!generationPauses_.isEmpty()) {
    paused = true;
    throw OperationCancelled();
  }
  QList<QByteArray> encoded;
  encoded.reserve(messages.size());
  for (const QJsonValue& message : messages) encoded.append(ModelJSON::canonical(message.toObject()));

  audit_.clear();
  audit_.insert(QStringLiteral("previous_messages"), admittedMessages_.size());
  audit_.insert(QStringLiteral("actual_messages"), encoded.size());
  audit_.insert(QStringLiteral("source_receipts"), sources_.size());

  const qsizetype common = std::min(encoded.size(), admittedMessages_.size());
  for (qsizetype i = 0; i < common; ++i) {
    if (encoded[i] == admittedMessages_[i]) continue;
    audit_.insert(QStringLiteral("first_difference"), i);
    audit_.insert(QStringLiteral("previous_bytes"), admittedMessages_[i].size());
    audit_.insert(QStringLiteral("actual_bytes"), encoded[i].size());
    break;
  }

  QList<QJsonObject> admitted;
  qsizetype lastAssistant = -1;
  for (const QByteArray& bytes : admittedMessages_) {
    admitted.append(QJsonDocument::fromJson(bytes).object());
    if (admitted.last().value(QLatin1String("role")) == QJsonValue(QStringLiteral("assistant")))
      lastAssistant = admitted.size() - 1;
  }

  if (encoded.size() < admittedMessages_.size()) throw changedContext();
  for (qsizetype i = 0; i < admitted.size(); ++i) {
    if (encoded[i] == admittedMessages_[i]) continue;
    const QJsonObject& former = admitted[i];
    const QJsonObject current = messages[i].toObject();
    const QJsonValue formerContent = former.value(QLatin1String("content"));
    const QJsonValue currentContent = current.value(QLatin1String("content"));
    const bool bothStrings = formerContent.isString() && currentContent.isString();
    const bool prefixRetained = bothStrings && nfc(currentContent.toString()).startsWith(nfc(formerContent.toString()));
    if (bothStrings) {
      audit_.insert(QStringLiteral("previous_content_bytes"), formerContent.toString().toUtf8().size());
      audit_.insert(QStringLiteral("actual_content_bytes"), currentContent.toString().toUtf8().size());
      audit_.insert(QStringLiteral("content_prefix_retained"), prefixRetained ? 1 : 0);
    }
    if (i != lastAssistant || former.value(QLatin1String("role")) != QJsonValue(QStringLiteral("assistant")))
      throw changedContext();
    for (qsizetype j = i + 1; j < admitted.size(); ++j)
      if (admitted[j].value(QLatin1String("role")) != QJsonValue(QStringLiteral("tool"))) throw changedContext();
    if (!prefixRetained) throw changedContext();
    QJsonObject formerRest = former;
    QJsonObject currentRest = current;
    formerRest.remove(QLatin1String("content"));
    currentRest.remove(QLatin1String("content"));
    const bool sameRest = ModelJSON::canonical(formerRest) == ModelJSON::canonical(currentRest);
    audit_.insert(QStringLiteral("same_noncontent_fields"), sameRest ? 1 : 0);
    if (!sameRest) throw changedContext();
  }

  QMap<QString, QString> callNames;
  QList<ToolResult> toolResults;
  QStringList userTexts;
  QStringList contextTexts;
  for (const QJsonValue& value : messages) {
    const QJsonObject message = value.toObject();
    const QJsonValue roleValue = message.value(QLatin1String("role"));
    const QString role = roleValue.isString() ? roleValue.toString() : QString();
    const QString text = messageText(message);
    if (role == QLatin1String("assistant")) {
      const QJsonValue calls = message.value(QLatin1String("tool_calls"));
      if (ModelJSON::isArrayOfObjects(calls)) {
        for (const QJsonValue& callValue : calls.toArray()) {
          const QJsonObject call = callValue.toObject();
          const QJsonValue id = call.value(QLatin1String("id"));
          const QJsonValue function = call.value(QLatin1String("function"));
          if (call.isEmpty() || !id.isString() || callNames.contains(id.toString()) || !function.isObject() ||
              function.toObject().isEmpty() || !function.toObject().value(QLatin1String("name")).isString())
            throw VozaError::invalidResponse();
          callNames.insert(id.toString(), function.toObject().value(QLatin1String("name")).toString());
        }
      }
    } else if (role == QLatin1String("tool")) {
      const QJsonValue callId = message.value(QLatin1String("tool_call_id"));
      if (!callId.isString() || !callNames.contains(callId.toString())) throw VozaError::invalidResponse();
      ToolResult result{callNames.value(callId.toString()), {}};
      collectLeaves(QJsonValue(text), 0, result.leaves);
      toolResults.append(result);
    } else if (role == QLatin1String("user")) {
      userTexts.append(nfc(text));
      contextTexts.append(userTexts.last());
    } else if (role == QLatin1String("system")) {
      contextTexts.append(nfc(text));
    }
  }

  // The results each receipt's tool may have answered, by the names a
  // receipt can give: the function's own and each part after a "__".
  QHash<QString, std::vector<qsizetype>> byTool;
  for (qsizetype t = 0; t < toolResults.size(); ++t) {
    const QString& function = toolResults[t].function;
    QSet<QString> names{function};
    for (qsizetype at = function.indexOf(QLatin1String("__")); at >= 0;
         at = function.indexOf(QLatin1String("__"), at + 1))
      names.insert(function.mid(at + 2));
    for (const QString& name : names) byTool[name].push_back(t);
  }
  QList<bool> matched(toolResults.size(), false);
  // Built only once a receipt is not in the first result of its tool still
  // unmatched (a request answering in call order never needs it).
  std::optional<ResultIndex> index;
  const auto ofTool = [&](qsizetype t, const QString& tool, const QString& suffix) {
    const QString& function = toolResults[t].function;
    return function == tool || function.endsWith(suffix);
  };
  // Per tool name, where its first result still unmatched may lie.
  QHash<QString, std::size_t> unmatchedFrom;
  for (qsizetype r = 0; r < sources_.size(); ++r) {
    const Receipt& receipt = sources_[r];
    const QList<QStringList>& forms = receipt.forms;
    const auto carries = [&](qsizetype t) {
      for (const QStringList& textForms : forms)
        if (!anyContainsOriginal(textForms, toolResults[t].leaves)) return false;
      return true;
    };
    static const std::vector<qsizetype> noResults;
    const auto candidates = byTool.constFind(receipt.tool);
    const std::vector<qsizetype>& ofItsTool = candidates == byTool.constEnd() ? noResults : *candidates;
    std::size_t& from = unmatchedFrom[receipt.tool];
    while (from < ofItsTool.size() && matched[ofItsTool[from]]) ++from;
    const qsizetype first = from < ofItsTool.size() ? ofItsTool[from] : -1;
    bool found = first >= 0 && carries(first);
    if (first < 0) {
      // Every result of its tool is taken: missing.
    } else if (found) {
      matched[first] = true;
    } else {
      if (!index) {
        index.emplace();
        for (qsizetype t = 0; t < toolResults.size(); ++t) index->add(t, toolResults[t].leaves);
      }
      const QString suffix = QStringLiteral("__") + receipt.tool;
      if (const std::vector<qsizetype>* narrowed = index->narrowest(receipt.anchors)) {
        for (const qsizetype t : *narrowed) {
          if (t <= first || matched[t] || !ofTool(t, receipt.tool, suffix) || !carries(t)) continue;
          matched[t] = found = true;
          break;
        }
      } else {
        for (std::size_t k = from + 1; k < ofItsTool.size(); ++k) {
          const qsizetype t = ofItsTool[k];
          if (matched[t] || !carries(t)) continue;
          matched[t] = found = true;
          break;
        }
      }
    }
    if (!found) {
      qint64 bytes = 0;
      for (const QString& text : receipt.texts) bytes += text.toUtf8().size();
      audit_.insert(QStringLiteral("missing_source_index"), r);
      audit_.insert(QStringLiteral("missing_source_bytes"), bytes);
      audit_.insert(QStringLiteral("actual_tool_results"), toolResults.size());
      throw incompleteContext();
    }
  }

  const auto containedIn = [](const QString& needle, const QStringList& haystacks) {
    for (const QString& haystack : haystacks)
      if (haystack.contains(needle)) return true;
    return false;
  };
  for (const QString& prompt : prompts_)
    if (!containedIn(prompt, userTexts)) throw VozaError::invalidResponse();
  for (const QString& instruction : instructions_)
    if (!containedIn(instruction, contextTexts)) throw VozaError::invalidResponse();

  for (auto it = files_.cbegin(); it != files_.cend(); ++it) {
    QCryptographicHash digest(QCryptographicHash::Sha256);
    qint64 covered = 0;
    for (const auto& [offset, bytes] : it->chunks) {
      if (offset > covered) break;
      const qint64 end = offset + bytes.size();
      if (end <= covered) continue;
      digest.addData(QByteArrayView(bytes).sliced(covered - offset));
      covered = end;
    }
    if (covered != it->size) continue;
    if (QString::fromLatin1(digest.result().toHex()) != it->sha256) throw VozaError::invalidResponse();
    verifiedFiles_.insert(it.key());
  }

  for (auto it = ownerInstructions_.cbegin(); it != ownerInstructions_.cend(); ++it) {
    const QStringList idForms = originalForms(nfc(it.key()));
    const QStringList textForms = originalForms(it.value());
    bool found = false;
    for (const ToolResult& result : toolResults) {
      if (anyContainsOriginal(idForms, result.leaves) && anyContainsOriginal(textForms, result.leaves)) {
        found = true;
        break;
      }
    }
    for (qsizetype u = 0; u < userTexts.size() && !found; ++u)
      found = containsOriginal(idForms, userTexts[u]) && containsOriginal(textForms, userTexts[u]);
    if (found) verifiedOwnerInstructions_.insert(it.key());
  }

  verifiedSourceCount_ = sources_.size();
  admittedMessages_ = encoded;
}

}  // namespace sylvarin
