#pragma once

#include <QString>

namespace sylvarin {

// A count or a size as the program's sentences write it, with its digits in
// groups of three ("100,001"): a refusal puts two numbers side by side, and
// without the separators 100001 and 10000 read alike. The sentences are
// English, so the grouping is too, whatever the desktop's language.
QString groupedNumber(qint64 value);

}  // namespace sylvarin
