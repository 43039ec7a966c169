// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle mistral_provider() { return planned_provider("mistral", kOwnExtract); }

}  // namespace vantorel
