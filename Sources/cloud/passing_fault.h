// Which failures of a request pass, so that the same request is asked again
// a moment later, and how long to wait before each new attempt. The one retry
// that asks again is retryPassingFaults (cloud/passing_retry.h).
#pragma once

#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QNetworkReply>

#include <algorithm>
#include <chrono>
#include <exception>

namespace sylvarin {

// No reply at all (a lost connection, a time-out), a failing or overloaded
// service. A refusal in words (any other 4xx, an error result) stays a
// refusal, and a certificate the client refuses does not change by asking
// again.
inline bool isPassingFault(const std::exception_ptr& failure) {
  const auto passing = [](int status) { return status >= 500 || status == 408 || status == 429; };
  try {
    std::rethrow_exception(failure);
  } catch (const TransportError& error) {
    return error.code() != QNetworkReply::SslHandshakeFailedError;
  } catch (const VezivudMCPError& error) {
    return error.kind() == VezivudMCPError::Case::rejected && passing(error.status());
  } catch (const SylvarinError& error) {
    return error.isHttp() && passing(error.status());
  } catch (...) {
  }
  return false;
}

// The wait before the next attempt after `faults` passing faults in a row
// before this one: 1, 2, 4 … seconds, never more than 30.
inline std::chrono::milliseconds passingFaultDelay(int faults) {
  using namespace std::chrono;
  constexpr seconds longest(30);
  // 2^5 s is past the cap already, so the shift stays small.
  return faults >= 5 ? milliseconds(longest) : milliseconds(seconds(1 << std::max(faults, 0)));
}

}  // namespace sylvarin
