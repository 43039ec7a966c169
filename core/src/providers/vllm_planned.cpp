// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle vllm_provider() { return planned_provider("vllm", 0); }

}  // namespace vantorel
