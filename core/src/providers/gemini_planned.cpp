// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle gemini_provider() { return planned_provider("gemini", kOwnExtract); }

}  // namespace vantorel
