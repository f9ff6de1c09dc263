// Vector form of the depth loops built for AVX-512 (sixteen pixels per
// vector); compiled with the AVX-512 F, VL, BW and DQ options and run only
// where the processor has them.
#define KV_DEPTH_ISA avx512
#define KV_DEPTH_LANES 16
#include "raw_to_depth_vector_body.h"
