// Everything the benchmark times on a scene: both jobs through the host and
// the library, the bare row kernel, the peer libraries, memcpy and the
// memory floor. Each composites every canvas of the scene once per run().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/scene.h"
#include "zinto/host/runtime.h"

namespace zinto::bench {

class Contender {
 public:
  explicit Contender(std::string key) : key(std::move(key)) {}
  virtual ~Contender() = default;
  // Untimed: puts back each canvas's background.
  virtual void reset() = 0;
  // Timed: lays every layer of every canvas over it.
  virtual void run() = 0;
  // Canvas c after the last run as straight-alpha RGBA; empty when the
  // contender does not composite (memcpy, memory floor).
  virtual Pixels result(size_t c) = 0;

  std::string key;  // names it in timings and reports
};

// The destination buffers the library, the bare kernel, memcpy and the floor
// share: one per canvas. Every contender resets them before it runs.
struct Work {
  explicit Work(const Scene& scene);
  void reset(const Scene& scene);
  std::vector<Pixels> outputs;
};

// The flatten job and the conversion job through the host on `workers`
// threads, one job index per canvas, keyed "flatten" and "convert".
std::unique_ptr<Contender> MakeFlatten(const host::Runtime& runtime, const Scene& scene, Work& work, int workers);
std::unique_ptr<Contender> MakeConvert(const host::Runtime& runtime, const Scene& scene, Work& work, int workers);
// The library's row kernel alone, in the width the library takes here, on
// the rows the flatten or the conversion job blends.
std::unique_ptr<Contender> MakeKernel(const Scene& scene, Work& work, bool convertRows);
std::unique_ptr<Contender> MakeMemcpy(const Scene& scene, Work& work);
// The floor on the flatten or the conversion job's rows, on `workers`
// threads that take canvases from a shared counter.
std::unique_ptr<Contender> MakeFloor(const Scene& scene, Work& work, int workers, bool convertRows);

// The peers, each on one thread in its own format, converted outside the
// timed run: pixman OVER on premultiplied copies; libvips composite2 OVER
// from and to memory; ImageMagick composite Over on its own images.
std::unique_ptr<Contender> MakePixman(const Scene& scene);
std::unique_ptr<Contender> MakeVips(const Scene& scene);
std::unique_ptr<Contender> MakeMagick(const Scene& scene);  // null without ImageMagick

// Sets the peers to one thread and no caching. Call once, first.
void InitPeers(const char* argv0);
// The peers' versions, for the report.
std::string PeerVersions();

}  // namespace zinto::bench
