// Which of the node list's code runs: the SSE2 code where the build has it.
#include "vector_code.h"

namespace vector_code {

Kind in_use = have_sse2 ? Kind::sse2 : Kind::plain;

} // namespace vector_code
