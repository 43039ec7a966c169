// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle google_documentai_provider() { return planned_provider("google_documentai", kOwnOcr | kOwnExtract); }

}  // namespace vantorel
