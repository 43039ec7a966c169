// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle zorvane_provider() { return planned_provider("zorvane", kOwnJobs); }

}  // namespace vantorel
