#pragma once

#include "platform/cancellation_token.h"

#include <QString>

namespace sylvarin::WorkspaceVolumeImport {

inline constexpr int maximumEntries = 10000;
inline constexpr int maximumDepth = 64;
inline constexpr qint64 maximumFileBytes = 52428800;    // 50 MiB
inline constexpr qint64 maximumTotalBytes = 134217728;  // 128 MiB

// Copies the project folder `source` into the empty volume root `target`:
// folders become 0700, regular files 0600 (0700 when the owner may execute
// them), contents byte for byte, each file synced. Only folders and
// single-link regular files of this user on the folder's own device are
// taken; a symbolic link, special file, linked file or too much data throws
// what it found (the entry, its size and the limit) followed by "Choose a
// folder of regular files up to 128 MB, without symbolic links or linked
// files."; an unreadable name (named, with the folders above it), too many
// entries (counted, with the limit and the folder that holds most of them)
// and too many levels throw what was found and what to do; so do an entry of
// another user or on another file system (named, with its owner), anything
// that changes while it is copied, an entry that cannot be read (with the
// system's reason) and a copy the volume did not take. The source is only
// ever read. Checks `cancel` at the start of every folder (OperationCancelled).
void importFiles(const QString& source, const QString& target, const CancellationToken& cancel = {});

// The same rules over `source` without copying anything: its listing only,
// so that a folder the import would refuse is refused before a volume is
// made for it, at its first entry past a limit. Throws what importFiles would.
void check(const QString& source, const CancellationToken& cancel = {});

}  // namespace sylvarin::WorkspaceVolumeImport
