// A second writer of one arrangement document, for the concurrency test:
//   layout_writer DIRECTORY PREFIX ROUNDS
// Each round loads the document, adds the key PREFIX-<round> to its layout
// and saves at the loaded revision, loading again after every refusal. Prints
// how many saves succeeded.
#include "cloud/sylvarin_error.h"
#include "graph/local_graph_layout.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 4) return 2;
  const QString directory = args[1], prefix = args[2];
  const int rounds = args[3].toInt();
  int saves = 0;
  for (int round = 0; round < rounds; ++round) {
    while (true) {
      const QJsonObject document = sylvarin::LocalGraphLayout::load(directory);
      QJsonObject layout = document.value(QStringLiteral("layout")).toObject();
      layout.insert(prefix + u'-' + QString::number(round), round);
      try {
        sylvarin::LocalGraphLayout::save(layout, document.value(QStringLiteral("revision")).toInteger(), directory);
        ++saves;
        break;
      } catch (const sylvarin::SylvarinError& e) {
        if (!e.isHttp(409)) return 1;
      }
    }
  }
  std::printf("%d\n", saves);
  return 0;
}
