/*
 * Rethrows the stored exception and lets the first matching handler supply the text, so JsonError,
 * itself a std::exception, has to be caught before the general handler.
 */
#include "cloud/error_description.h"

#include "cloud/json_error.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "cloud/voza_error.h"

namespace sylvarin {

// `error` must hold an exception: rethrowing a null pointer is undefined.
QString describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SylvarinError& e) {
    return e.description();
  } catch (const VozaError& e) {
    return e.description();
  } catch (const TransportError& e) {
    return e.description();
  } catch (const JsonError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Something went wrong.");
  }
}

}  // namespace sylvarin
