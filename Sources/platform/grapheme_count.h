#pragma once

#include <QString>

namespace sylvarin {

// The number of user-perceived characters (extended grapheme clusters).
int graphemeCount(const QString& text);

}  // namespace sylvarin
