// Vector form of the depth loops built for AVX2 (eight pixels per vector);
// compiled with -mavx2 and run only where the processor has it.
#define KV_DEPTH_ISA avx2
#define KV_DEPTH_LANES 8
#include "raw_to_depth_vector_body.h"
