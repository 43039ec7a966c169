// Not built yet: the row answers "provider not available in this build".
#include "provider.hpp"

namespace vantorel {

ProviderHandle textract_provider() { return planned_provider("textract", kOwnOcr | kOwnExtract); }

}  // namespace vantorel
