// boxgauge: measures the box under the camera in every frame. No arguments.
#include "measurement_volume.h"

int main() { return boxgauge::run_boxgauge(); }
