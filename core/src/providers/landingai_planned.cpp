// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle landingai_provider() { return planned_provider("landingai", kOwnExtract); }

}  // namespace vantorel
