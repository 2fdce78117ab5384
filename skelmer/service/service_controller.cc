/*
 * Brings a service to a wanted state, querying its status twice and sending a command only when it
 * differs.
 */
#include "skelmer/service/service_controller.h"

namespace skelmer {

common::Status SetServiceState(ServiceController& controller, ServiceState wanted) {
  auto first = controller.ServiceStatus();
  // Any query error, or a state other than started or stopped, reads as not installed; the query's
  // own error is dropped.
  if (!first.ok() || (*first != ServiceStateStarted && *first != ServiceStateStopped)) {
    return common::Error("service is not installed");
  }
  auto current = controller.ServiceStatus();
  if (!current.ok()) return current.error();
  if (*current == wanted) return common::Status::Ok();
  return controller.ServiceControlCommand(wanted);
}

}  // namespace skelmer
