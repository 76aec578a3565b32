#pragma once

#include <QString>

namespace voza {

// Models stream UTF-16 text, and some cut a character between its two
// halves or send one half alone. A lone half cannot be written as UTF-8,
// and a strict reader refuses the escape that stands for it, so the whole
// conversation would become unsendable. These repairs run once, on text
// already joined from its deltas, so a pair split across two deltas stays
// one character.

// Replaces every surrogate that is not half of a pair with U+FFFD; true when
// one was replaced.
bool replaceLoneSurrogates(QString& text);

// The same for JSON text such as a tool call's arguments, whose strings may
// carry a lone half as an escape: the text is rewritten (compact) only when
// one of its strings held one; otherwise it stays exactly as it was.
bool replaceLoneSurrogatesInJson(QString& text);

}  // namespace voza
