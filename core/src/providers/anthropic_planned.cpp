// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle anthropic_provider() { return planned_provider("anthropic", kOwnExtract); }

}  // namespace vantorel
