// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle extend_provider() { return planned_provider("extend", kOwnExtract | kOwnJobs); }

}  // namespace vantorel
