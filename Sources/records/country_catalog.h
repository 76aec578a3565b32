#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace sylvarin {

// The country list of the entity form, read once per process from
// countries.json in the resources ({"<code>": "<name>"}). Any defect (missing,
// not JSON, not an object, one value that is not a string) gives an empty
// catalog, reported nowhere: the form then offers "Not set" alone.
namespace CountryCatalog {

const QHash<QString, QString>& names();
// The codes sorted by their names in the plain name order (code points after
// canonical composition, no locale), stable for equal names.
const QStringList& codes();

// The two steps, exposed for tests.
QHash<QString, QString> parse(const QByteArray& bytes);
QStringList sortedCodes(const QHash<QString, QString>& names);

}  // namespace CountryCatalog

}  // namespace sylvarin
