#pragma once

#include <QString>

namespace sylvarin::LocalWorkerIdentity {

// This machine's stable worker id for the account whose private directory is
// `directory`: made once (a random lowercase UUID in `worker-id`, 36 bytes),
// then read back the same in every process, under an exclusive flock of
// `worker-id.lock`. A damaged file is never repaired: it keeps failing until
// someone corrects or removes it. Blocks while another holder has the lock;
// run it off the main thread. Throws SylvarinError::message with one of six
// fixed sentences.
QString load(const QString& directory);

}  // namespace sylvarin::LocalWorkerIdentity
