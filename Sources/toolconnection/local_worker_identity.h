#pragma once

#include <QCoroTask>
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

// `load` on a thread of its own, for callers on the main thread: the window
// keeps answering while another process holds the lock. Throws what `load`
// throws.
QCoro::Task<QString> loadInBackground(QString directory);

}  // namespace sylvarin::LocalWorkerIdentity
