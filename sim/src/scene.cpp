#include "kvsim/scene.h"

namespace kvsim {

RenderedScene render_scene(const BoxScene&, const PinholeCamera& camera) {
  RenderedScene out;
  out.width = camera.width;
  out.height = camera.height;
  return out;
}

}  // namespace kvsim
