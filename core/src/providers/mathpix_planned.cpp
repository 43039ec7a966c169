// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle mathpix_provider() { return planned_provider("mathpix", kOwnOcr); }

}  // namespace vantorel
