// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle openai_provider() { return planned_provider("openai", kOwnExtract); }

}  // namespace vantorel
