#pragma once

#include <QString>

namespace sylvarin::Resources {

// The folder of the resources shipped with the application: "Resources" beside
// the folder of the running executable (bin/../Resources). Found from the
// executable's own location, never the current directory, so a program started
// elsewhere cannot be handed other resources.
QString root();

// The folder holding the running executable (resolved through /proc/self/exe
// at the first call and kept, so that it stays known after the program's file
// is replaced while it runs).
QString executableDirectory();

}  // namespace sylvarin::Resources
