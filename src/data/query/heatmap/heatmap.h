// The heat-map service: the heat maps of camera activity that the VMS web servers build, over one
// camera's scene or over a VMS map for several cameras. Each operation hands its arguments to
// the VMS web-server client and wraps its error.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "data/query/clients.h"

namespace zc::data::query::heatmap {

class Service {
 public:
  explicit Service(std::shared_ptr<ZarnexNextClient> client) : znClient(std::move(client)) {}

  // Error: "failed to get heatmap: %w".
  Result<HeatMap> GetHeatmap(const Context& ctx, std::string_view token, int64_t domain, std::string_view node,
                             std::string_view camera, std::string_view source, const engine::TimePeriod& period) const;
  // Error: "failed to get tokenless heatmap: %w".
  Result<HeatMap> GetHeatmapTokenless(const Context& ctx, int64_t domain, std::string_view node,
                                      std::string_view detector, std::string_view camera, std::string_view source,
                                      const engine::TimePeriod& period) const;
  // Error: "failed to get consolidated heatmap: %w".
  Result<HeatMap> GetConsolidatedHeatMap(const Context& ctx, std::string_view token, int64_t domain,
                                         std::string_view node, std::string_view map, const engine::TimePeriod& period,
                                         const std::vector<std::string>& sources) const;

 private:
  std::shared_ptr<ZarnexNextClient> znClient;
};

}  // namespace zc::data::query::heatmap
