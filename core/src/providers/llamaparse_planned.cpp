// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle llamaparse_provider() { return planned_provider("llamaparse", kOwnExtract | kOwnJobs); }

}  // namespace vantorel
