#pragma once

#include "cloud/sylvarin_error.h"

#include <QString>

#include <exception>

namespace sylvarin::KeptFile {

// Why the private-file reader refused the file at `path`, as the end of a
// sentence that starts with the path ("can be read or changed by other
// users (make it private with chmod 600)"). `maximum` is the size bound
// the reader applied.
QString refusalReason(const QString& path, qint64 maximum);

// The error of a state file that the program will not use and leaves on the
// disk as it is, so that nothing it holds is lost: `cause` (one or more
// sentences), then the file's path, that it was kept aside, and what stays
// stopped until the owner repairs it or moves it away (`blocked`, e.g. "no
// meeting request is sent").
SylvarinError error(const QString& cause, const QString& path, const QString& blocked);

// The error for a failure `failure` (thrown while the file at `path` was
// read or checked) of the file named by `what` ("The saved meeting
// requests"): a refusal by the reader, a content that does not decode, or
// one that breaks a rule, each named as such.
SylvarinError describe(const std::exception_ptr& failure, const QString& what, const QString& path,
                       const QString& blocked);

}  // namespace sylvarin::KeptFile
