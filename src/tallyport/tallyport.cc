/*
 * Builds the Service from the config, then serves it; a build error is returned unchanged.
 */
#include "tallyport/tallyport.h"

#include "tallyport/service.h"

namespace tallyport {

base::Status Start(const Config& config) {
  auto service = Service::Build(config);
  if (!service) return std::unexpected(service.error());
  return (*service)->Serve();
}

}  // namespace tallyport
