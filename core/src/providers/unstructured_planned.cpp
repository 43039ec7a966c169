// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle unstructured_provider() { return planned_provider("unstructured", 0); }

}  // namespace vantorel
