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
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

void collectLeaves(const QJsonValue& value, int depth, QStringList& out);

void collectLeaves(const QString& text, int depth, QStringList& out) {
  if (depth > 8) return;
  out.append(nfc(text));
  const std::optional<QJsonValue> parsed = ModelJSON::parseAnyValue(text);
  if (parsed && !(parsed->isString() && parsed->toString() == text)) collectLeaves(*parsed, depth + 1, out);
}

void collectLeaves(const QJsonValue& value, int depth, QStringList& out) {
  if (depth > 8) return;
  if (value.isString()) {
    collectLeaves(value.toString(), depth, out);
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
  if (form.isEmpty()) return true;
  const qsizetype places = searched.size() - form.size() + 1;
  if (places <= 0) return false;
  if (places > fewPlaces) return searched.contains(form);
  const QStringView wanted(form);
  const QChar head = form.front(), tail = form.back();
  for (qsizetype at = 0; at < places; ++at)
    if (searched[at] == head && searched[at + form.size() - 1] == tail &&
        QStringView(searched).sliced(at, form.size()) == wanted)
      return true;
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
  // Of each leaf, its textHash; made with the index of results, as are the
  // two below, which tell most results that cannot carry a receipt without
  // reaching for their leaves.
  std::vector<quint64> hashes;
  qsizetype longest = 0;   // the longest leaf's length
  quint64 soleHash = 0;    // the hash of the leaf when it is the only one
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
constexpr qsizetype gramWindow = 8;
constexpr quint64 gramBase = 0x100000001b3ull;

quint64 mixed(quint64 h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// Two lanes of eight bytes at a time, each a multiply and a rotation, and the
// length: several bytes a cycle, against qHash's one or two.
quint64 hashOfText(QStringView text) {
  const char* p = reinterpret_cast<const char*>(text.utf16());
  std::size_t n = std::size_t(text.size()) * 2;
  constexpr quint64 k1 = 0x9e3779b97f4a7c15ull, k2 = 0xc2b2ae3d27d4eb4full;
  quint64 a = k1 ^ n, b = k2;
  const auto load = [](const char* at) {
    quint64 word;
    std::memcpy(&word, at, sizeof word);
    return word;
  };
  const auto round = [](quint64 h, quint64 word, quint64 k) {
    h ^= word;
    h = (h << 31 | h >> 33) * k;
    return h;
  };
  for (; n >= 16; n -= 16, p += 16) {
    a = round(a, load(p), k1);
    b = round(b, load(p + 8), k2);
  }
  if (n > 0) {
    char tail[16] = {};
    std::memcpy(tail, p, n);
    a = round(a, load(tail), k1);
    b = round(b, load(tail + 8), k2);
  }
  return mixed(a ^ (b << 17 | b >> 47) ^ mixed(b));
}

bool leftAsIs(char16_t u) { return u >= 0x20 && u != u'"' && u != u'\\' && !QChar::isSurrogate(u); }

// The hashes of every run of `gramLength` characters of `text`, in order,
// into `grams` (emptied first; its room is reused from leaf to leaf).
void gramsOf(const QString& text, std::vector<quint64>& grams) {
  grams.clear();
  if (text.size() < gramLength) return;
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
}

// Calls `take(hash)` with the least gram of every window of `gramWindow`
// consecutive grams of [from, to), once each time the least changes from
// one window to the next. A window's least is that of the two pieces the
// blocks of `gramWindow` grams from `from` cut it into: the minima from each
// block's start and to each block's end are two plain passes.
template <typename Take>
void minimizers(const std::vector<quint64>& grams, std::size_t from, std::size_t to, std::vector<quint64>& scratch,
                Take take) {
  constexpr std::size_t w = std::size_t(gramWindow);
  if (to - from < w) return;
  const std::size_t n = to - from;
  const quint64* g = grams.data() + from;
  scratch.resize(2 * n);
  quint64* fromStart = scratch.data();
  quint64* toEnd = scratch.data() + n;
  for (std::size_t i = 0; i < n; ++i) fromStart[i] = i % w == 0 ? g[i] : std::min(fromStart[i - 1], g[i]);
  toEnd[n - 1] = g[n - 1];
  for (std::size_t i = n - 1; i-- > 0;) toEnd[i] = i % w == w - 1 ? g[i] : std::min(toEnd[i + 1], g[i]);
  quint64 last = 0;
  for (std::size_t i = 0; i + w <= n; ++i) {
    const quint64 least = std::min(toEnd[i], fromStart[i + w - 1]);
    if (i > 0 && least == last) continue;
    last = least;
    take(least);
  }
}

// The minimizers of every tool result's leaves, each with the results
// holding it in message order. Kept flat, as one sorted list of (key,
// result) entries, the key being a minimizer's upper 32 bits: two
// minimizers sharing a key only widen the results a receipt is looked for
// in, every one of which it is checked against all the same. Entries are
// placed by a two-pass counting sort on the key, which leaves the results of
// one key in message order; the second pass's counts say where each key's
// upper 16 bits begin.
struct ResultIndex {
  static constexpr int bucketBits = 16;
  std::vector<quint64> entries;  // key << 32 | result
  std::vector<quint32> bucketStart;

  struct Holders {
    const quint64* begin = nullptr;
    const quint64* end = nullptr;
    std::size_t size() const { return std::size_t(end - begin); }
  };

  static quint32 keyOf(quint64 minimizer) { return quint32(minimizer >> 32); }

  // `known(leaf, hash)`: the keys of a recorded text equal to the leaf,
  // made when it was recorded, or none. A result that gives back a recorded
  // text as it is (the common case) is so indexed without hashing its runs
  // again. Gives each result its leaves' hashes.
  template <typename Known>
  ResultIndex(QList<ToolResult>& results, Known known) {
    std::vector<quint64> grams;
    std::vector<quint64> window;
    std::vector<quint64> unsorted;
    for (qsizetype t = 0; t < results.size(); ++t) {
      ToolResult& result = results[t];
      result.hashes.clear();
      result.longest = 0;
      for (const QString& leaf : result.leaves) {
        const quint64 hash = hashOfText(leaf);
        result.hashes.push_back(hash);
        result.longest = std::max(result.longest, leaf.size());
        result.soleHash = hash;
        if (const std::vector<quint32>* keys = known(leaf, hash)) {
          for (const quint32 key : *keys) unsorted.push_back(quint64(key) << 32 | quint64(t));
          continue;
        }
        gramsOf(leaf, grams);
        quint64 previous = ~quint64(0);
        minimizers(grams, 0, grams.size(), window, [&](quint64 g) {
          const quint64 entry = quint64(keyOf(g)) << 32 | quint64(t);
          if (entry != previous) unsorted.push_back(entry);
          previous = entry;
        });
      }
    }
    constexpr std::size_t buckets = std::size_t(1) << bucketBits;
    std::vector<quint64> sorted(unsorted.size());
    std::vector<quint32> counts(buckets + 1);
    // Low 16 bits of the key first, then the upper ones: each pass keeps
    // the order it finds, so results stay in message order within a key.
    for (const int shift : {32, 48}) {
      std::fill(counts.begin(), counts.end(), 0);
      for (const quint64 e : unsorted) ++counts[((e >> shift) & (buckets - 1)) + 1];
      for (std::size_t b = 0; b < buckets; ++b) counts[b + 1] += counts[b];
      if (shift == 48) bucketStart.assign(counts.begin(), counts.end());
      for (const quint64 e : unsorted) sorted[counts[(e >> shift) & (buckets - 1)]++] = e;
      std::swap(unsorted, sorted);
    }
    entries = std::move(unsorted);
  }

  Holders holders(quint32 key) const {
    const std::size_t bucket = key >> (32 - bucketBits);
    const quint64* from = entries.data() + bucketStart[bucket];
    const quint64* to = entries.data() + bucketStart[bucket + 1];
    const quint64 low = quint64(key) << 32;
    const quint64* begin = std::lower_bound(from, to, low);
    const quint64* end = std::upper_bound(begin, to, low | 0xffffffffull);
    return {begin, end};
  }

  // The fewest results one of a receipt's anchors can lie in; none: the
  // receipt has no run to tell by. A key held by one result at most is as
  // narrow as it gets.
  std::optional<Holders> narrowest(const std::vector<quint64>& anchors) const {
    std::optional<Holders> best;
    for (const quint64 g : anchors) {
      const Holders list = holders(keyOf(g));
      if (!best || list.size() < best->size()) best = list;
      if (best->size() <= 1) break;
    }
    return best;
  }
};
}  // namespace

quint64 ModelContextGuard::textHash(QStringView text) { return hashOfText(text); }

std::vector<quint32> ModelContextGuard::indexKeys(const QString& text) {
  std::vector<quint64> grams;
  std::vector<quint64> window;
  std::vector<quint32> keys;
  gramsOf(text, grams);
  minimizers(grams, 0, grams.size(), window, [&](quint64 g) { keys.push_back(ResultIndex::keyOf(g)); });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<quint64> ModelContextGuard::runAnchors(const QStringList& texts) {
  std::vector<quint64> anchors;
  std::vector<quint64> grams;
  std::vector<quint64> window;
  for (const QString& text : texts) {
    gramsOf(text, grams);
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
      minimizers(grams, start, i, window, [&](quint64 g) { anchors.push_back(g); });
      start = i + 1;
    }
  }
  // Each run once, those the texts hold least often first: a run repeated
  // within a text (a line read again, boilerplate) is the likeliest to recur
  // in other results, and the search stops at the first narrow one.
  std::unordered_map<quint64, std::size_t> times;
  for (const quint64 g : anchors) ++times[g];
  std::vector<quint64> ordered;
  ordered.reserve(times.size());
  std::unordered_set<quint64> placed;
  for (const quint64 g : anchors)
    if (placed.insert(g).second) ordered.push_back(g);
  std::stable_sort(ordered.begin(), ordered.end(), [&](quint64 a, quint64 b) { return times[a] < times[b]; });
  anchors = std::move(ordered);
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

void ModelContextGuard::verifyMessages(const QJsonArray& messages, QByteArrayView body, bool& paused) {
  if (!active_) throw OperationCancelled();
  if (!generationPauses_.isEmpty()) {
    paused = true;
    throw OperationCancelled();
  }
  // Most messages come written plainly enough for their encodings to be read
  // from the body itself, rather than through every text made a string.
  const QList<QByteArray> encoded = ModelJSON::canonicalElements(body, QLatin1StringView("messages"), messages);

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

  QHash<QString, QString> callNames;
  QList<ToolResult> toolResults;
  toolResults.reserve(messages.size());
  QStringList userTexts;
  QStringList contextTexts;
  for (const QJsonValue& value : messages) {
    const QJsonObject message = value.toObject();
    const QJsonValue roleValue = message.value(QLatin1String("role"));
    const QString role = roleValue.isString() ? roleValue.toString() : QString();
    if (role == QLatin1String("assistant")) {
      // Its text is no one's to carry.
      const QJsonValue calls = message.value(QLatin1String("tool_calls"));
      if (ModelJSON::isArrayOfObjects(calls)) {
        const QJsonArray list = calls.toArray();
        callNames.reserve(callNames.size() + list.size());
        for (const QJsonValue& callValue : list) {
          const QJsonObject call = callValue.toObject();
          const QJsonValue id = call.value(QLatin1String("id"));
          const QJsonValue function = call.value(QLatin1String("function"));
          if (call.isEmpty() || !id.isString() || !function.isObject()) throw VozaError::invalidResponse();
          QString callId = id.toString();
          const QJsonObject named = function.toObject();
          const QJsonValue name = named.value(QLatin1String("name"));
          if (named.isEmpty() || !name.isString()) throw VozaError::invalidResponse();
          // An id declared before leaves the map as large as it was.
          const qsizetype declared = callNames.size();
          callNames.emplace(std::move(callId), name.toString());
          if (callNames.size() == declared) throw VozaError::invalidResponse();
        }
      }
      continue;
    }
    const QString text = messageText(message);
    if (role == QLatin1String("tool")) {
      const QJsonValue callId = message.value(QLatin1String("tool_call_id"));
      const auto named = callId.isString() ? callNames.constFind(callId.toString()) : callNames.constEnd();
      if (named == callNames.constEnd()) throw VozaError::invalidResponse();
      ToolResult result{*named, {}, {}, 0, 0};
      collectLeaves(text, 0, result.leaves);
      toolResults.append(std::move(result));
    } else if (role == QLatin1String("user")) {
      userTexts.append(nfc(text));
      contextTexts.append(userTexts.last());
    } else if (role == QLatin1String("system")) {
      contextTexts.append(nfc(text));
    }
  }

  // The results each receipt's tool may have answered, by the names a
  // receipt can give: the function's own and each part after a "__".
  // A request's results mostly answer a few functions: their names are
  // taken apart once each.
  QHash<QString, std::vector<qsizetype>> byTool;
  QHash<QString, QList<QString>> namesOf;
  for (qsizetype t = 0; t < toolResults.size(); ++t) {
    const QString& function = toolResults[t].function;
    auto names = namesOf.find(function);
    if (names == namesOf.end()) {
      QSet<QString> distinct{function};
      for (qsizetype at = function.indexOf(QLatin1String("__")); at >= 0;
           at = function.indexOf(QLatin1String("__"), at + 1))
        distinct.insert(function.mid(at + 2));
      names = namesOf.insert(function, distinct.values());
    }
    for (const QString& name : *names) byTool[name].push_back(t);
  }
  QList<bool> matched(toolResults.size(), false);
  // Built only once a receipt is not in the first result of its tool still
  // unmatched (a request answering in call order never needs it).
  std::optional<ResultIndex> index;
  // Per tool name, where its first result still unmatched may lie.
  QHash<QString, std::size_t> unmatchedFrom;
  QHash<QString, std::vector<bool>> toolFlags;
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
        const auto known = [this](const QString& leaf, quint64 hash) -> const std::vector<quint32>* {
          const auto at = recordedByHash_.constFind(hash);
          if (at == recordedByHash_.constEnd()) return nullptr;
          const RecordedText& recorded = recordedTexts_[*at];
          return recorded.text == leaf ? &recorded.keys : nullptr;
        };
        index.emplace(toolResults, known);
      }
      // Whether a result is one of its tool's, made once per tool name.
      auto flags = toolFlags.find(receipt.tool);
      if (flags == toolFlags.end()) {
        flags = toolFlags.insert(receipt.tool, std::vector<bool>(std::size_t(toolResults.size()), false));
        for (const qsizetype t : ofItsTool) (*flags)[std::size_t(t)] = true;
      }
      const std::vector<bool>& ofTool = *flags;
      // As `carries`, but a leaf as long as a text (a result that is some
      // receipt's text, as they mostly are) is told by its hash first: only
      // the text itself is that long among its forms.
      const auto carriesHashed = [&](qsizetype t) {
        const ToolResult& result = toolResults[t];
        // A single text no leaf is as long as, or one only leaf of its
        // length but another hash, is not there.
        if (receipt.texts.size() == 1) {
          const qsizetype length = receipt.texts.front().size();
          if (result.longest < length) return false;
          if (result.leaves.size() == 1 && result.longest == length && result.soleHash != receipt.hashes.front())
            return false;
        }
        for (qsizetype i = 0; i < forms.size(); ++i) {
          const QString& text = receipt.texts[i];
          const quint64 hash = receipt.hashes[std::size_t(i)];
          bool found = false;
          for (qsizetype j = 0; j < result.leaves.size() && !found; ++j) {
            const QString& leaf = result.leaves[j];
            if (leaf.size() == text.size())
              found = result.hashes[std::size_t(j)] == hash && leaf == text;
            else
              found = containsOriginal(forms[i], leaf);
          }
          if (!found) return false;
        }
        return true;
      };
      if (const std::optional<ResultIndex::Holders> narrowed = index->narrowest(receipt.anchors)) {
        qsizetype previous = -1;
        for (const quint64* entry = narrowed->begin; entry != narrowed->end; ++entry) {
          const qsizetype t = qsizetype(*entry & 0xffffffffull);
          if (t == previous) continue;
          previous = t;
          if (t <= first || matched[t] || !ofTool[std::size_t(t)] || !carriesHashed(t)) continue;
          matched[t] = found = true;
          break;
        }
      } else {
        for (std::size_t k = from + 1; k < ofItsTool.size(); ++k) {
          const qsizetype t = ofItsTool[k];
          if (matched[t] || !carriesHashed(t)) continue;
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
