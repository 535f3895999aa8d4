/*
 * Passes three kinds of heat-map request to the shared VMS client, one client call per method. The
 * service holds no state besides that client, and a successful result goes back unchanged.
 */
#include "data/query/heatmap/heatmap.h"

namespace zc::data::query::heatmap {

Result<HeatMap> Service::GetHeatmap(const Context& ctx, std::string_view token, int64_t domain, std::string_view node,
                                    std::string_view camera, std::string_view source,
                                    const engine::TimePeriod& period) const {
  auto h = znClient->GetHeatMap(ctx, token, domain, node, camera, source, period);
  // The prefix names the operation that failed, so a client error "timeout" reaches the caller as
  // "failed to get heatmap: timeout".
  if (!h) return Fail(Errorf("failed to get heatmap: {}", h.error()));
  return h;
}

// Takes no token and passes a detector as well as the node and camera.
Result<HeatMap> Service::GetHeatmapTokenless(const Context& ctx, int64_t domain, std::string_view node,
                                             std::string_view detector, std::string_view camera,
                                             std::string_view source, const engine::TimePeriod& period) const {
  auto h = znClient->GetHeatmapTokenless(ctx, domain, node, detector, camera, source, period);
  if (!h) return Fail(Errorf("failed to get tokenless heatmap: {}", h.error()));
  return h;
}

// Addresses a map and a list of sources instead of one camera and one source.
Result<HeatMap> Service::GetConsolidatedHeatMap(const Context& ctx, std::string_view token, int64_t domain,
                                                std::string_view node, std::string_view map,
                                                const engine::TimePeriod& period,
                                                const std::vector<std::string>& sources) const {
  auto h = znClient->GetConsolidatedHeatMap(ctx, token, domain, node, map, period, sources);
  if (!h) return Fail(Errorf("failed to get consolidated heatmap: {}", h.error()));
  return h;
}

}  // namespace zc::data::query::heatmap
