#pragma once

#include <QString>

namespace sylvarin {

// Text that comes from outside (a calendar's, a file's, a group's name) as
// the title of a button, check box or menu item: every ampersand doubled, so
// it is shown as written and never taken as a keyboard mnemonic.
QString withoutMnemonics(const QString& text);

}  // namespace sylvarin
