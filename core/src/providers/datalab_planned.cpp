// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle datalab_provider() { return planned_provider("datalab", 0); }

}  // namespace vantorel
