#pragma once

#include "cloud/credential_store.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QString>

namespace sylvarin::testing {

// A credential store of plain files in one folder, so that two processes of a
// test share one "keyring". Tests only.
inline CredentialStore fileCredentialStore(const QString& folder) {
  CredentialStore store;
  store.read = [folder](const QString& key) -> std::optional<QByteArray> {
    QFile file(folder + u'/' + key);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
  };
  store.save = [folder](const QString& key, const QByteArray& data) {
    QSaveFile file(folder + u'/' + key);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
      throw std::runtime_error("Could not save the credential.");
    }
  };
  store.remove = [folder](const QString& key) { QFile::remove(folder + u'/' + key); };
  return store;
}

}  // namespace sylvarin::testing
