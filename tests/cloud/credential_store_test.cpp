/*
 * Checks that a read with a time limit gives the stored value or, for an absent key, a late answer
 * or a store without a read, nothing, and that the keyring's service name follows from an optional
 * JSON property.
 */
#include "cloud/credential_store.h"
#include "cloud/vault.h"
#include "memory_credential_store.h"
#include "platform/run_sync.h"

#include <QJsonValue>

#include <gtest/gtest.h>

namespace sylvarin {
namespace {

using testing::MemoryCredentialStore;

TEST(CredentialStore, ReadWithoutBlocking) {
  MemoryCredentialStore keyring;
  const CredentialStore store = keyring.store();
  EXPECT_EQ(runSync(store.readWithoutBlocking(QStringLiteral("absent"), 30.0)), std::nullopt);
  keyring.put(QStringLiteral("k"), "v");
  EXPECT_EQ(runSync(store.readWithoutBlocking(QStringLiteral("k"), 30.0)), std::optional<QByteArray>("v"));

  // A read that does not finish in time gives nothing; its late result is
  // dropped when it comes.
  keyring.gate(true);
  // The closed gate keeps the read from finishing, so the short limit decides. The limits of 30.0
  // are only ceilings.
  EXPECT_EQ(runSync(store.readWithoutBlocking(QStringLiteral("k"), 0.01)), std::nullopt);
  keyring.gate(false);
  EXPECT_EQ(runSync(store.readWithoutBlocking(QStringLiteral("k"), 30.0)), std::optional<QByteArray>("v"));

  // A store without a read reads nothing.
  EXPECT_EQ(runSync(CredentialStore{}.readWithoutBlocking(QStringLiteral("k"), 30.0)), std::nullopt);
}

// Only a string selects a development name, and an empty one counts too, leaving a name that ends
// in a dot. A number or a bool falls back to the normal name.
TEST(Vault, ServiceNames) {
  struct Row {
    std::optional<QJsonValue> property;
    QString service;
  };
  const Row rows[] = {
      {std::nullopt, "nuvrel.sylvarin.native.v1"},
      {QJsonValue(QStringLiteral("alice")), "nuvrel.sylvarin.native.development.alice"},
      {QJsonValue(QString()), "nuvrel.sylvarin.native.development."},
      {QJsonValue(7), "nuvrel.sylvarin.native.v1"},
      {QJsonValue(true), "nuvrel.sylvarin.native.v1"},
  };
  for (const Row& row : rows) EXPECT_EQ(Vault::serviceFor(row.property), row.service);
}

}  // namespace
}  // namespace sylvarin
