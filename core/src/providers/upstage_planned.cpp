// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle upstage_provider() { return planned_provider("upstage", 0); }

}  // namespace vantorel
