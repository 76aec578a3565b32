#pragma once

namespace sylvarin {

// The TLS library frees its shared state in an exit handler of its own. A
// network thread whose QThread::wait has returned may still be running its
// thread-local clean-up, which reads that state: at exit the two raced ("double
// free or corruption" after the last test case had passed, about 1 in 100
// runs on a loaded machine). The library's state is left to the end of the
// process instead. It must happen before anything uses TLS, so it runs by
// itself before main in every program this file is linked into; the code that
// talks TLS calls it too, which both links the file in and names the need.
// Later calls, and calls after TLS was first used, do nothing.
void keepTlsLibraryThroughExit();

}  // namespace sylvarin
