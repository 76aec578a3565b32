#pragma once

#include "state/notices.h"

namespace sylvarin::testing {

// Every notice that stands, of every owner, a line each: empty only when
// nothing at all is told.
inline QString noticesText(const Notices& notices) { return Notices::joined(notices.all()); }

// The newest notice of one owner.
inline QString noticeOf(const Notices& notices, const NoticeOwner& owner) { return notices.text(owner); }

}  // namespace sylvarin::testing
