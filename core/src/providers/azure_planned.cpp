// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle azure_provider() { return planned_provider("azure", kOwnOcr | kOwnExtract); }

}  // namespace vantorel
