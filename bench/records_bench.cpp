// The entity pages' costs, each printed as a ratio to a baseline measured in
// the same run:
//   - the Related tab's candidates over 5,000 entities, against a plain
//     `contains` scan of the same names;
//   - the connected component over a 5,000-connection chain, against one pass
//     over the rows;
//   - a verified 50 MiB download (GET, size and SHA-256 check), against a bare
//     GET of the same file through Cloud.
#include "null_credential_store.h"
#include "cloud/cloud_client.h"
#include "platform/run_sync.h"
#include "records/entity_files.h"
#include "records/record_rules.h"
#include "records/verified_download.h"
#include "stand_in_process.h"
#include "median_timing.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace sylvarin;

namespace {

using bench::median;
using bench::timed;

// Times the candidate search and a lower-casing scan over the same 5,000 names, so the printed
// ratio shows what the search costs beyond plain text matching.
void candidates() {
  QList<CloudRecord> entities;
  const QStringList words{"Alder", "Birch", "Cedar", "Dunmore", "Élan", "Fjörd", "Glen", "Hazel", "Ivy", "Juniper"};
  for (int e = 0; e < 5000; ++e) {
    // The two words cycle at different paces to vary the pairs: e = 12 gives "Cedar Birch 12" with
    // varrow "v12". Each of the 40 varrows is named by 125 entities.
    entities.append(CloudRecord(QJsonObject{{"id", "e" + QString::number(e)},
                                            {"name", words[e % 10] + ' ' + words[(e / 7) % 10] + ' ' + QString::number(e)},
                                            {"varrow", "v" + QString::number(e % 40)}}));
  }
  QList<CloudRecord> varrows;
  for (int v = 0; v < 40; ++v) varrows.append(CloudRecord(QJsonObject{{"id", "v" + QString::number(v)}, {"name", "Varrow"}}));
  // Left empty, so the figure covers a search with no rows to consider.
  const QList<CloudRecord> rows;
  qsizetype kept = 0;
  const double filtered = timed(15, [&] {
    kept += RecordRules::candidates(entities, varrows, rows, QStringLiteral("e0"), QStringLiteral("cedar")).size();
  });
  // Each match adds 1 to kept, which ties the scan's result to a value read after the timing.
  const double scan = timed(15, [&] {
    for (const CloudRecord& e : entities) kept += e.name().toLower().contains(QStringLiteral("cedar"));
  });
  std::printf("ratio candidates / contains scan (5,000 entities): %.2f (%.2f ms)\n", filtered / scan, filtered * 1000);
  // Sizes and matches are never negative, so this prints nothing; it reads kept so that the timed
  // work has a use.
  if (kept < 0) std::puts("");
}

// The rows form one chain, e0 to e1 and on to e5000, so 5,000 rows join 5,001 ids. Starting at
// e2500 leaves 2,500 links on either side, which makes the walk long in both directions.
void component() {
  QList<CloudRecord> rows;
  for (int c = 0; c < 5000; ++c) {
    rows.append(CloudRecord(
        QJsonObject{{"source_id", "e" + QString::number(c)}, {"target_id", "e" + QString::number(c + 1)}}));
  }
  qsizetype members = 0;
  const double walk = timed(15, [&] { members += RecordRules::component(rows, QStringLiteral("e2500")).size(); });
  // The baseline looks up one field in each row and adds its length, the least work that still
  // touches every row.
  const double pass = timed(15, [&] {
    for (const CloudRecord& row : rows) members += row[QStringLiteral("source_id")].size();
  });
  std::printf("ratio component / one pass (5,000-connection chain): %.2f (%.2f ms)\n", walk / pass, walk * 1000);
  if (members < 0) std::puts("");
}

// Returns the exit status for main: 1 when the service does not start, the upload yields no record
// or an error remains after the downloads, otherwise 0.
int download() {
  QTemporaryDir home;
  // Set before the service and the Cloud are made, so that whatever looks up HOME from then on
  // finds the temporary directory.
  qputenv("HOME", home.path().toUtf8());
  bench::StandInProcess running;
  if (!running.start()) {
    std::fprintf(stderr, "the stand-in cloud service did not start\n");
    return 1;
  }
  // Filled in only after start() has succeeded, from the origin and authority of the running
  // service.
  CloudConnection connection;
  connection.origin = running.origin;
  connection.trustedCertificates = running.authority;
  auto root = std::make_shared<Cloud>(sylvarin::bench::nullCredentialStore(), connection);
  runSync(root->json(QStringLiteral("/api/login"), QStringLiteral("POST"),
                     QJsonObject{{"email", "owner@sylvarin.test"}, {"password", "sylvarin-demo"}}));
  // The login has to come first, as the scoped Cloud is made from root's session binding. root
  // stays alive to the end of the function.
  std::shared_ptr<Cloud> cloud = Cloud::scoped(root.get(), root->sessionBinding());
  const QString entity = runSync(cloud->json(QStringLiteral("/api/clients")))
                             .value("clients").toArray().first().toObject().value("id").toString();
  // A 50 MiB file, uploaded as the Files tab does.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("large.bin"));
  {
    // The inner scope closes the file, and so flushes it, before the upload reads it.
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < 50; ++i) {
      // Touches 256 bytes in each 1 MiB block, one every 4096. As 4096 is a multiple of 256, j
      // drops out of the cast and each touched byte equals i: block 3 holds the value 3 at those
      // places, so the blocks differ from one another.
      for (int j = 0; j < block.size(); j += 4096) block[j] = char(i + j);
      file.write(block);
    }
  }
  EntityFiles files(cloud, entity);
  files.choose({path});
  runSync(files.upload(), std::chrono::minutes(2));
  CloudRecord record;
  for (const CloudRecord& f : files.files())
    if (f.name() == QStringLiteral("large.bin")) record = f;
  // record keeps its empty id unless the listing holds the uploaded name, so this catches a failed
  // upload before anything is timed.
  if (record.id().isEmpty()) {
    std::fprintf(stderr, "the upload failed: %s\n", qPrintable(files.error()));
    return 1;
  }
  const QString download = "/api/clients/" + entity + "/files/" + record.id() + "/download";
  const QString target = dir.filePath(QStringLiteral("saved.bin"));
  // The bare reply is dropped, while the verified download also writes to target, so the ratio
  // includes the cost of saving the file as well as the checks.
  const double bare = timed(5, [&] { runSync(cloud->request(download), std::chrono::minutes(1)); });
  const double verified = timed(5, [&] {
    runSync(files.download(record, target), std::chrono::minutes(1));
  });
  std::printf("ratio verified download and write / bare GET (50 MiB): %.2f (%.0f ms)\n", verified / bare, verified * 1000);
  // Looked at after the timing, so the ratio is printed even when the status is 1.
  return files.error().isEmpty() ? 0 : 1;
}

}  // namespace

// The two local measurements cannot fail, so the process status is the one from download().
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  candidates();
  component();
  return download();
}
